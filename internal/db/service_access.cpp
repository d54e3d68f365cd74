#include "internal/db/service_access.h"

#include <vector>

#include <fmt/format.h>

#include "internal/db/connection.h"

namespace tunnelsmith::db {
namespace {

using base::Result;
using base::Status;

}  // namespace

Result<std::map<uint64_t, std::string>> ServiceAccess(Store& store) {
  std::map<uint64_t, std::string> options;
  Status read = store.WithConnection([&](Connection& c) -> Status {
    Result<bool> exists = HasTable(c, "service_access");
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return {};
    const std::vector<Value> none;
    Result<int64_t> ran = c.Exec("SELECT service_id, options FROM service_access", none,
                                 [&](const Row& row) -> Status {
                                   options[static_cast<uint64_t>(row.Integer(0))] = row.Text(1);
                                   return {};
                                 });
    if (!ran) return std::unexpected(ran.error());
    return {};
  });
  if (!read) {
    return std::unexpected(base::Wrap("failed to read the services' access options", read.error()));
  }
  return options;
}

Status SetServiceAccess(Store& store, uint64_t serviceId, const std::string& options) {
  if (options == "{}") return DeleteServiceAccess(store, serviceId);
  Status written = store.WithConnection([&](Connection& c) -> Status {
    const std::vector<Value> none;
    Result<int64_t> created = c.Exec(
        fmt::format(
            "CREATE TABLE IF NOT EXISTS service_access (service_id {}, options text NOT NULL)",
            c.dialect().Declaration("integer PRIMARY KEY")),
        none);
    if (!created) return std::unexpected(created.error());
    const std::vector<Value> values = {Value(serviceId), Value(options)};
    Result<int64_t> ran =
        c.Exec(c.dialect().Replace("service_access", "service_id", "options"), values);
    if (!ran) return std::unexpected(ran.error());
    return {};
  });
  if (!written) {
    return std::unexpected(
        base::Wrap("failed to record the service's access options", written.error()));
  }
  return {};
}

Status DeleteServiceAccess(Store& store, uint64_t serviceId) {
  Status deleted = store.WithConnection([&](Connection& c) -> Status {
    Result<bool> exists = HasTable(c, "service_access");
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return {};
    const std::vector<Value> values = {Value(serviceId)};
    Result<int64_t> ran = c.Exec("DELETE FROM service_access WHERE service_id = ?", values);
    if (!ran) return std::unexpected(ran.error());
    return {};
  });
  if (!deleted) {
    return std::unexpected(
        base::Wrap("failed to forget the service's access options", deleted.error()));
  }
  return {};
}

}  // namespace tunnelsmith::db
