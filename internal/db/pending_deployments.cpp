#include "internal/db/pending_deployments.h"

#include <vector>

#include <fmt/format.h>

#include "internal/db/connection.h"

namespace tunnelsmith::db {
namespace {

using base::Result;
using base::Status;

int64_t PendingMicros(const base::Time& t) {
  return t.UnixSeconds() * 1'000'000 + t.Nanos() / 1000;
}

}  // namespace

Status SetPendingDeployment(Store& store, const PendingDeployment& pending) {
  Status written = store.WithConnection([&](Connection& c) -> Status {
    const std::vector<Value> none;
    Result<int64_t> created =
        c.Exec(fmt::format("CREATE TABLE IF NOT EXISTS pending_deployments (name text PRIMARY KEY, "
                           "remote_port {0}, container_name text NOT NULL, created_at {0})",
                           c.dialect().Declaration("integer NOT NULL")),
               none);
    if (!created) return std::unexpected(created.error());
    const std::vector<Value> values = {Value(pending.Name), Value(pending.RemotePort),
                                       Value(pending.ContainerName),
                                       Value(PendingMicros(pending.CreatedAt))};
    Result<int64_t> ran =
        c.Exec(c.dialect().Replace("pending_deployments", "name",
                                   {"remote_port", "container_name", "created_at"}),
               values);
    if (!ran) return std::unexpected(ran.error());
    return {};
  });
  if (!written) {
    return std::unexpected(
        base::Wrap("failed to record the deployment in progress", written.error()));
  }
  return {};
}

Result<std::optional<PendingDeployment>> FindPendingDeployment(Store& store,
                                                               const std::string& name) {
  std::optional<PendingDeployment> found;
  Status read = store.WithConnection([&](Connection& c) -> Status {
    Result<bool> exists = HasTable(c, "pending_deployments");
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return {};
    const std::vector<Value> values = {Value(name)};
    Result<int64_t> ran = c.Exec(
        "SELECT name, remote_port, container_name, created_at FROM pending_deployments "
        "WHERE name = ?",
        values, [&](const Row& row) -> Status {
          const int64_t micros = row.Integer(3);
          found = PendingDeployment{
              .Name = row.Text(0),
              .RemotePort = row.Integer(1),
              .ContainerName = row.Text(2),
              .CreatedAt = base::Time::FromUnix(micros / 1'000'000,
                                                static_cast<int32_t>(micros % 1'000'000) * 1000)};
          return {};
        });
    if (!ran) return std::unexpected(ran.error());
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return found;
}

Status DeletePendingDeployment(Store& store, const std::string& name) {
  return store.WithConnection([&](Connection& c) -> Status {
    Result<bool> exists = HasTable(c, "pending_deployments");
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return {};
    const std::vector<Value> values = {Value(name)};
    Result<int64_t> ran = c.Exec("DELETE FROM pending_deployments WHERE name = ?", values);
    if (!ran) return std::unexpected(ran.error());
    return {};
  });
}

}  // namespace tunnelsmith::db
