// Real PostgreSQL servers for tests, never the system's: a cluster made by initdb in a scratch
// folder, run by pg_ctl on a free port of 127.0.0.1 with its socket in that folder, stopped and
// removed when the guard ends. As root the cluster belongs to the postgres user of Debian's
// packages (initdb refuses root). A streaming standby of it can be made with pg_basebackup and
// promoted. Logins over TCP take a password, so that tests see that it is never shown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tunnelsmith::testing {

class PostgresServer {
 public:
  // The superuser's name and password.
  static constexpr const char* kUser = "smith";
  static constexpr const char* kPassword = "pw-Zq8!secret";

  // Starts a new primary. Throws when PostgreSQL is not installed or does not start.
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Whether the PostgreSQL server programs are installed (tests skip without them).
  static bool Available();

  // A new empty database; returns its name.
  std::string CreateDatabase();
  // "host=127.0.0.1 port=P user=smith password=... dbname=NAME".
  std::string Url(const std::string& database) const;
  uint16_t port() const { return port_; }

  // Runs `sql` on `database`; the rows, each column as text ("" for NULL). Throws on failure.
  std::vector<std::vector<std::string>> Query(const std::string& database,
                                              const std::string& sql) const;

  // A streaming standby of this server on a port of its own (pg_basebackup -R), started and
  // caught up. Promote makes it a primary; Stop (immediate) ends a server.
  std::unique_ptr<PostgresServer> MakeStandby();
  void Promote();
  void Stop();
  void Start();

 private:
  struct StandbyTag {};
  PostgresServer(StandbyTag, const PostgresServer& primary);
  void RunAsOwner(const std::vector<std::string>& argv) const;

  TempDir dir_;
  std::string data_;
  uint16_t port_ = 0;
  bool running_ = false;
};

}  // namespace tunnelsmith::testing
