// A real redis-server for tests: on a free port of 127.0.0.1, its data in a scratch folder
// (append-only file, so a restart keeps the keys), started by the constructor and killed by the
// destructor. A small client reads and writes keys to check what the code under test left.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith::testing {

class RedisServer {
 public:
  // `password`: started with requirepass, and the client authenticates with it.
  explicit RedisServer(std::string password = "");
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Kills the server; connections to its port are refused until Start.
  void Stop();
  // Starts it again on the same port and data; waits until it accepts commands.
  void Start();

  // "127.0.0.1:PORT".
  std::string Address() const;
  uint16_t port() const { return port_; }

  // Every key of database `db` with its value (all are strings here).
  std::map<std::string, std::string> Keys(int db = 0) const;
  void Set(const std::string& key, const std::string& value, int db = 0) const;
  void Del(const std::string& key, int db = 0) const;

 private:
  // Runs one command on a fresh connection; the reply's text, or the joined texts of an array.
  std::vector<std::string> Command(int db, const std::vector<std::string>& args) const;

  TempDir dir_;
  std::string password_;
  uint16_t port_ = 0;
  std::unique_ptr<Child> child_;
};

}  // namespace tunnelsmith::testing
