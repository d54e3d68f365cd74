#include "internal/db/service_projects.h"

#include <vector>

#include <fmt/format.h>

#include "internal/db/connection.h"

namespace tunnelsmith::db {
namespace {

using base::Result;
using base::Status;

}  // namespace

Result<std::map<uint64_t, std::string>> ServiceProjects(Store& store) {
  std::map<uint64_t, std::string> projects;
  Status read = store.WithConnection([&](Connection& c) -> Status {
    Result<bool> exists = HasTable(c, "service_projects");
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return {};
    const std::vector<Value> none;
    Result<int64_t> ran = c.Exec("SELECT service_id, project FROM service_projects", none,
                                 [&](const Row& row) -> Status {
                                   projects[static_cast<uint64_t>(row.Integer(0))] = row.Text(1);
                                   return {};
                                 });
    if (!ran) return std::unexpected(ran.error());
    return {};
  });
  if (!read)
    return std::unexpected(base::Wrap("failed to read the services' projects", read.error()));
  return projects;
}

Status SetServiceProject(Store& store, uint64_t serviceId, const std::string& project) {
  Status written = store.WithConnection([&](Connection& c) -> Status {
    const std::vector<Value> none;
    Result<int64_t> created =
        c.Exec(fmt::format("CREATE TABLE IF NOT EXISTS service_projects (service_id {}, project "
                           "text NOT NULL)",
                           c.dialect().Declaration("integer PRIMARY KEY")),
               none);
    if (!created) return std::unexpected(created.error());
    const std::vector<Value> values = {Value(serviceId), Value(project)};
    Result<int64_t> ran =
        c.Exec(c.dialect().Replace("service_projects", "service_id", "project"), values);
    if (!ran) return std::unexpected(ran.error());
    return {};
  });
  if (!written) {
    return std::unexpected(base::Wrap("failed to record the service's project", written.error()));
  }
  return {};
}

Status DeleteServiceProject(Store& store, uint64_t serviceId) {
  return store.WithConnection([&](Connection& c) -> Status {
    Result<bool> exists = HasTable(c, "service_projects");
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return {};
    const std::vector<Value> values = {Value(serviceId)};
    Result<int64_t> ran = c.Exec("DELETE FROM service_projects WHERE service_id = ?", values);
    if (!ran) return std::unexpected(ran.error());
    return {};
  });
}

}  // namespace tunnelsmith::db
