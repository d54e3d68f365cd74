// Database: the store handle the commands open once and keep until the process ends. Opening
// creates the file and the schema when they are missing and brings an older schema up to date.
// The pool operations of the `ports` table live here too: filling the pool once and counting it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/db/store.h"

namespace tunnelsmith::db {

// "total", "free", "used" and "reserved" with their counts (keys in this sorted order in JSON).
using PortStats = std::map<std::string, int64_t>;

struct Database {
  // The connection pool shared by every user of the store (allocator, deployer, web server).
  std::shared_ptr<Store> DB;

  // Fills the pool once with the ports startPort..endPort, both included, as "free" records;
  // a pool that already holds records is left unchanged ("Port pool already initialized").
  // Each entry of `reserved` is a port number ("20000") or an inclusive range ("20990-20999");
  // the ports of the pool it names are stored as "reserved", the rest of it is ignored. A
  // malformed entry, or an end port more than one below the start port, fails before anything
  // is written; end = start - 1 is the empty range and stores nothing. Records go in batches of
  // 100, all in one transaction when there are more than 100, so either every port is stored
  // or none: "failed to initialize port pool: <store error>".
  base::Status InitPortPool(int64_t startPort, int64_t endPort,
                            const std::vector<std::string>& reserved) const;

  // Counts the pool: all records, then those "free", "used" and "reserved", four statements
  // outside any transaction. A failing count reads 0, so this never fails.
  base::Result<PortStats> GetPortStats() const;

  // Counts the services: all, then those "active" (two statements, nothing read but the counts).
  // Error: the store's.
  struct ServiceCounts {
    int64_t Total = 0;
    int64_t Active = 0;
  };
  base::Result<ServiceCounts> CountServices() const;

  // Creates the health history's tables (health_history.h) when missing and converts an older
  // `checks` table into them. Opening the database never does this, so commands that do not use
  // health results trace exactly what they did before; those that do call it first. Outside the
  // trace. Error: "failed to migrate database: ...".
  base::Status MigrateChecks() const;

  // The same for the table `tokens` (API tokens), which only the token commands and a request
  // that presents a token create. Error: "failed to migrate database: ...".
  base::Status MigrateTokens() const;
  // Whether the table `tokens` exists, asked without a trace line, so that a store that has
  // never held a token is read exactly as before. A failed look-up reads as false.
  bool HasTokensTable() const;
  // The id of this database: 32 lower-case hex digits made once at random, which marks what the
  // database owns outside the store (the frpc units in containers), so that two databases on one
  // host never take each other's. Kept in a table of its own, `owner`, created on first use with
  // `create` (one row, never changed; several processes at once agree on one); without `create`,
  // a database that has none yet gives an empty text and nothing is written. The three original
  // tables are never touched. Errors: the store's ("failed to read the database's id" is the
  // caller's).
  base::Result<std::string> OwnerID(bool create) const;
};

// Opens the database at `dbPath` (handed to SQLite unchanged; its folder must exist) and
// migrates the tables `ports`, `services` and `logs`. Errors: "failed to connect database: ..."
// ("unable to open database file: no such file or directory") and "failed to migrate
// database: ...".
base::Result<Database> NewDatabase(const std::string& dbPath);

// Where the store lives: database.driver, and database.path (SQLite) or database.url
// (PostgreSQL: a libpq connection string, never shown since it may hold a password).
struct StoreAddress {
  Driver driver = Driver::kSqlite;
  std::string path{};
  std::string url{};
};

// NewDatabase on either engine: on PostgreSQL the same tables, columns and indexes, created and
// brought up to date by the same migration (dialect.h says how the declarations read there).
base::Result<Database> NewDatabase(const StoreAddress& address);

}  // namespace tunnelsmith::db
