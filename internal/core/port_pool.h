// The port allocator: hands out the public ports of the pool in the `ports` table and takes them
// back. All state lives in the store, so one PortPool serves any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/db/database.h"

namespace tunnelsmith::core {

class PortPool {
 public:
  explicit PortPool(std::shared_ptr<db::Store> db) : db(std::move(db)) {}

  // Takes the free port with the lowest number and marks it "used" for the service, in one
  // writing transaction: the lowest free record is read and written back whole. The names are
  // stored as given. Errors: "no free ports available" (nothing changed), or the store's error
  // unchanged; on any error nothing is taken.
  base::Result<int64_t> AllocatePort(const std::string& serviceName,
                                     const std::string& containerName,
                                     const std::string& domain) const;

  // Marks every record of `port` "free" with its names cleared, whatever its status was. Errors:
  // "port N not found" when the pool has no such port, or the store's error unchanged.
  base::Status ReleasePort(int64_t port) const;

  // Marks `port` "free" with its names cleared only while its record still names `serviceName`,
  // so that a late release never takes the port from a service that holds it now. Errors: "port
  // N not found", "port N is no longer held by NAME: it is free" (or "reserved", or "used by
  // OTHER"; kind kConflict), or the store's error unchanged.
  base::Status ReleasePort(int64_t port, std::string_view serviceName) const;

  // The pool's records in ascending port order; `status` empty means every status. A positive
  // `limit` returns at most that many after skipping a positive `offset`; otherwise all of them,
  // the offset ignored. Errors: the store's, unchanged.
  base::Result<std::vector<db::Port>> ListPorts(std::string_view status, int64_t limit,
                                                int64_t offset) const;

 private:
  std::shared_ptr<db::Store> db;
};

std::unique_ptr<PortPool> NewPortPool(const db::Database& database);

}  // namespace tunnelsmith::core
