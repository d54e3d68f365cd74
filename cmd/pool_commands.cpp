// init and ports: create the database and fill the port pool; print the pool's statistics.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/assembly.h"
#include "cmd/commands.h"
#include "cmd/json_failure.h"
#include "internal/base/error.h"
#include "internal/base/output.h"
#include "internal/db/database.h"
#include "internal/log/logger.h"
#include "internal/web/read_documents.h"

namespace tunnelsmith::cmd {
namespace {

// One decimal, rounded to nearest; an empty pool divides 0 by 0 and shows NaN.
std::string Percent(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.1f}", value);
}

// A pool of TCP ports, at least one: an absent port_pool reads as 0-0.
base::Status CheckPoolRange(int64_t start, int64_t end) {
  const auto invalid = [&](std::string_view why) {
    return base::Fail(fmt::format("invalid port range {}-{}: {}", start, end, why),
                      base::ErrorKind::kInvalid);
  };
  if (start < 1 || start > 65535 || end < 1 || end > 65535) {
    return invalid("ports must lie in 1-65535 (set port_pool.start and port_pool.end)");
  }
  if (end < start) return invalid("the end port is below the start port");
  return {};
}

}  // namespace

cli::Command NewInitCommand(const config::Config& config) {
  cli::Command c;
  c.use = "init";
  c.short_description = "Initialize database and port pool";
  c.action = [&config](const cli::Invocation&) {
    const int64_t start = config.GetInt("port_pool.start");
    const int64_t end = config.GetInt("port_pool.end");
    (void)StoreAddressOf(config);  // an empty path is reported before the range
    if (auto range = CheckPoolRange(start, end); !range) {
      log::Fatalf("Failed to initialize port pool: {}", range.error().message());
    }
    const db::Database database = OpenDatabase(config);
    auto status = database.InitPortPool(start, end, config.GetStringList("port_pool.reserved"));
    if (!status) log::Fatalf("Failed to initialize port pool: {}", status.error().message());
    base::Print("✓ Database and port pool initialized successfully\n");
  };
  return c;
}

cli::Command NewPortsCommand(const config::Config& config) {
  cli::Command c;
  c.use = "ports";
  c.short_description = "Show port pool status";
  c.flags = {{"json", '\0', cli::FlagType::kBool, "Print the statistics as JSON", false}};
  c.action = [&config](const cli::Invocation& invocation) {
    const bool json = invocation.GetBool("json");
    if (json) FailuresAsJson(true);
    const db::Database database = OpenDatabase(config);
    auto stats = database.GetPortStats();
    if (!stats) log::Fatalf("Failed to get port stats: {}", stats.error().message());
    if (json) {
      auto services = database.DB->Find<db::Service>({.order = "created_at DESC"});
      if (!services) log::Fatalf("Failed to get port stats: {}", services.error().message());
      base::WriteStdout(web::StatsDocument(*stats, *services) + "\n");
      return;
    }
    auto count = [&](const char* name) {
      auto it = stats->find(name);
      return it == stats->end() ? int64_t{0} : it->second;
    };
    const int64_t total = count("total");
    const int64_t used = count("used");
    base::Print(
        "\nPort Pool Status:\n----------------\nTotal:    {}\nFree:     {}\nUsed:     {}\n"
        "Reserved: {}\n\nUsage:    {}%\n",
        total, count("free"), used, count("reserved"),
        Percent(static_cast<double>(used) / static_cast<double>(total) * 100));
  };
  return c;
}

}  // namespace tunnelsmith::cmd
