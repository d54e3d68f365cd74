// Dialect: every SQL text in which the two engines of the store differ, one instance per engine.
// The store's code writes its statements once, in one notation: names in backticks, values as
// "?" (see store.h); the PostgreSQL connection turns that into its own (double quotes, $1, $2 ...)
// as it sends a statement, and the trace shows the notation the code wrote. What cannot be said
// the same way on both engines is said here.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tunnelsmith::db {

enum class Driver { kSqlite, kPostgres };

struct Dialect {
  Driver driver;
  std::string_view name;  // "sqlite", "postgres": the values of database.driver

  // Begins a writing transaction that waits for every other writer of the store to end first, as
  // SQLite's one write lock does: code written for one writer at a time stays right. On
  // PostgreSQL a transaction-level advisory lock on one key stands for that write lock.
  const char* beginWrite;
  // Begins a writing transaction that meets the others only on the rows it locks itself (the
  // port allocation). SQLite has only the one write lock.
  const char* beginRowLocked;

  // Schema checks of the migration, each with the values the SQLite form takes, so that the
  // migration binds the same values on both engines: a table's count by name; an index's count
  // by "index", table and name.
  const char* tableCount;
  const char* indexCount;
  // Whether the stored CREATE statements can be read back and compared with the schema
  // (SQLite's schema table). PostgreSQL keeps no statement text: its columns are only added.
  bool readsDefinitions;
  // Whether a table exists, asked outside the trace: one row when it does.
  const char* hasTable;

  // What follows LIMIT when only an OFFSET is asked for.
  std::string_view noLimit;
  // What ends a query that locks the rows it reads until the transaction ends: waiting for rows
  // another transaction holds, or passing them over. Empty on SQLite, whose writing transaction
  // holds the whole file.
  std::string_view forUpdate;
  std::string_view forUpdateSkipLocked;

  // The services whose domain may equal a canonical domain key (the one "?", the key of a host
  // name that passed CheckHostName), more of them allowed: the caller works out their canonical
  // forms itself. SQLite: the domain starts with the key in any ASCII case (a LIKE, whose "_"
  // stands for any character), holds a character beyond ASCII or holds an A-label; a domain whose
  // canonical form is its ASCII lower case (control characters, bytes that are no UTF-8, plain
  // ASCII) can only equal the key by starting with it. PostgreSQL: the lower-cased domain without
  // trailing dots equals it, or the domain holds a character outside printable ASCII or an
  // A-label.
  const char* domainCandidates;
  // Stores one row of a table keyed by `key` with one more column `value` (the side tables of the
  // services: service_projects, service_access, managed_services), replacing the row stored
  // before under that key: "INSERT OR REPLACE INTO t (key, value) VALUES (?, ?)" on SQLite,
  // "... ON CONFLICT (key) DO UPDATE SET value = excluded.value" on PostgreSQL.
  std::string Replace(std::string_view table, std::string_view key, std::string_view value) const;
  // The same with several value columns, in the order of the values after the key.
  std::string Replace(std::string_view table, std::string_view key,
                      std::initializer_list<std::string_view> values) const;

  // A column declaration of the schema (written as SQLite takes it: "integer NOT NULL",
  // "datetime", "integer PRIMARY KEY AUTOINCREMENT") as this engine takes it. PostgreSQL:
  // integer is bigint, datetime and text are text (times keep their stored text and its order),
  // real is double precision, and the AUTOINCREMENT key is an identity column, whose numbers also
  // only grow.
  std::string Declaration(std::string_view declaration) const;
};

const Dialect& SqliteDialect();
const Dialect& PostgresDialect();

// `sql` in the store's notation as PostgreSQL takes it: names in backticks put in double quotes,
// and each "?" outside quotes numbered ($1, $2, ...). Texts in single quotes stay as they are.
std::string PostgresSql(std::string_view sql);

// A 64-bit key for PostgreSQL's advisory locks, the same in every process: a hash of `text`.
int64_t AdvisoryKey(std::string_view text);

}  // namespace tunnelsmith::db
