#include "internal/core/port_pool.h"

#include <fmt/format.h>

namespace tunnelsmith::core {

using base::Fail;
using base::Result;
using base::Status;
using db::Port;

std::unique_ptr<PortPool> NewPortPool(const db::Database& database) {
  return std::make_unique<PortPool>(database.DB);
}

Result<int64_t> PortPool::AllocatePort(const std::string& serviceName,
                                       const std::string& containerName,
                                       const std::string& domain) const {
  int64_t taken = 0;
  // On SQLite the transaction holds the write lock from its first statement, so two allocations
  // never read the same free port: the second waits and then sees the first one's port as used.
  // On PostgreSQL the free port read is locked until the commit and another allocation passes it
  // over for the next free one, so two allocations never wait for each other.
  Status done = db->RowLockedTransaction([&](db::Tx& tx) -> Status {
    Result<Port> port =
        tx.First<Port>({.where = {"status = ?", {std::string(db::kPortFree)}},
                        .order = "port ASC",
                        .lock = db::RowLock::kSkipLocked});
    if (!port) {
      if (port.error().IsNotFound()) {
        return Fail("no free ports available", base::ErrorKind::kUnavailable);
      }
      return Fail(std::move(port).error());
    }
    port->Status = db::kPortUsed;
    port->ServiceName = serviceName;
    port->ContainerName = containerName;
    port->Domain = domain;
    TRY(tx.Save(*port));
    taken = port->Port;
    return {};
  });
  if (!done) return Fail(std::move(done).error());
  return taken;
}

Status PortPool::ReleasePort(int64_t port) const {
  Result<int64_t> rows = db->Update<Port>(
      {"port = ?", {port}},
      {{"container_name", ""}, {"domain", ""}, {"service_name", ""}, {"status", db::kPortFree}});
  if (!rows) return Fail(std::move(rows).error());
  if (*rows == 0) return Fail(fmt::format("port {} not found", port), base::ErrorKind::kNotFound);
  return {};
}

Status PortPool::ReleasePort(int64_t port, std::string_view serviceName) const {
  Result<int64_t> rows = db->Update<Port>(
      {"port = ? AND service_name = ?", {port, std::string(serviceName)}},
      {{"container_name", ""}, {"domain", ""}, {"service_name", ""}, {"status", db::kPortFree}});
  if (!rows) return Fail(std::move(rows).error());
  if (*rows > 0) return {};
  // Nothing released: say why.
  Result<std::vector<Port>> found = db->Find<Port>({.where = {"port = ?", {port}}, .limit = 1});
  if (!found) return Fail(std::move(found).error());
  if (found->empty()) {
    return Fail(fmt::format("port {} not found", port), base::ErrorKind::kNotFound);
  }
  const Port& now = found->front();
  const std::string state = now.Status == db::kPortUsed && !now.ServiceName.empty()
                                ? fmt::format("used by {}", now.ServiceName)
                                : now.Status;
  return Fail(fmt::format("port {} is no longer held by {}: it is {}", port, serviceName, state),
              base::ErrorKind::kConflict);
}

Result<std::vector<Port>> PortPool::ListPorts(std::string_view status, int64_t limit,
                                              int64_t offset) const {
  db::Query query{.order = "port ASC"};
  if (!status.empty()) query.where = {"status = ?", {std::string(status)}};
  if (limit > 0) {
    query.limit = limit;
    if (offset > 0) query.offset = offset;
  }
  return db->Find<Port>(query);
}

}  // namespace tunnelsmith::core
