#include "internal/db/managed_services.h"

#include <vector>

#include <fmt/format.h>

#include "internal/db/connection.h"

namespace tunnelsmith::db {
namespace {

using base::Result;
using base::Status;

}  // namespace

Result<std::map<uint64_t, std::string>> ManagedServices(Store& store) {
  std::map<uint64_t, std::string> sources;
  Status read = store.WithConnection([&](Connection& c) -> Status {
    Result<bool> exists = HasTable(c, "managed_services");
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return {};
    const std::vector<Value> none;
    Result<int64_t> ran = c.Exec("SELECT service_id, source FROM managed_services", none,
                                 [&](const Row& row) -> Status {
                                   sources[static_cast<uint64_t>(row.Integer(0))] = row.Text(1);
                                   return {};
                                 });
    if (!ran) return std::unexpected(ran.error());
    return {};
  });
  if (!read) {
    return std::unexpected(base::Wrap("failed to read which services are managed", read.error()));
  }
  return sources;
}

Result<std::optional<std::string>> ManagedSource(Store& store, const std::string& serviceName) {
  std::optional<std::string> source;
  Status read = store.WithConnection([&](Connection& c) -> Status {
    Result<bool> exists = HasTable(c, "managed_services");
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return {};
    const std::vector<Value> values = {Value(serviceName)};
    Result<int64_t> ran = c.Exec(
        "SELECT m.source FROM managed_services m JOIN services s ON s.id = m.service_id "
        "WHERE s.name = ?",
        values, [&](const Row& row) -> Status {
          source = row.Text(0);
          return {};
        });
    if (!ran) return std::unexpected(ran.error());
    return {};
  });
  if (!read) {
    return std::unexpected(base::Wrap("failed to read which services are managed", read.error()));
  }
  return source;
}

Status SetManaged(Store& store, const std::map<uint64_t, std::string>& sources) {
  Status written = store.WithConnection([&](Connection& c) -> Status {
    if (Status begun = c.Control(c.dialect().beginWrite); !begun) return begun;
    Status done = [&]() -> Status {
      const std::vector<Value> none;
      Result<int64_t> created = c.Exec(
          fmt::format(
              "CREATE TABLE IF NOT EXISTS managed_services (service_id {}, source text NOT NULL)",
              c.dialect().Declaration("integer PRIMARY KEY")),
          none);
      if (!created) return std::unexpected(created.error());
      for (const auto& [id, source] : sources) {
        const std::vector<Value> values = {Value(id), Value(source)};
        Result<int64_t> ran =
            c.Exec(c.dialect().Replace("managed_services", "service_id", "source"), values);
        if (!ran) return std::unexpected(ran.error());
      }
      Result<int64_t> cleared = c.Exec(
          "DELETE FROM managed_services WHERE service_id NOT IN (SELECT id FROM services)", none);
      if (!cleared) return std::unexpected(cleared.error());
      return {};
    }();
    if (!done) {
      (void)c.Control("ROLLBACK");
      return done;
    }
    return c.Control("COMMIT");
  });
  if (!written) {
    return std::unexpected(base::Wrap("failed to record the managed services", written.error()));
  }
  return {};
}

}  // namespace tunnelsmith::db
