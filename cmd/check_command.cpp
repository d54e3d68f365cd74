// check: one round of health checks now, printed as a table or as JSON; the exit status says
// whether every checked service is running.
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/assembly.h"
#include "cmd/columns.h"
#include "cmd/commands.h"
#include "cmd/json_failure.h"
#include "internal/base/json_text.h"
#include "internal/base/output.h"
#include "internal/health/monitor.h"
#include "internal/log/logger.h"

namespace tunnelsmith::cmd {
namespace {

std::string Latency(const health::Result& r) {
  return r.latencyMs ? fmt::format("{} ms", *r.latencyMs) : "-";
}

std::string Table(const std::vector<health::Result>& results) {
  std::string out = "\n";
  const auto row = [&out](std::string_view name, std::string_view state, std::string_view latency,
                          std::string_view detail) {
    AppendPadded(out, name, 15);
    out += ' ';
    AppendPadded(out, state, 15);
    out += ' ';
    AppendPadded(out, latency, 10);
    out += ' ';
    out += detail;
    out += '\n';
  };
  row("NAME", "STATE", "LATENCY", "DETAIL");
  out.append(80, '-');
  out += '\n';
  size_t running = 0;
  for (const health::Result& r : results) {
    row(r.name, r.state, Latency(r), r.detail);
    if (r.state == health::kRunning) ++running;
  }
  out += fmt::format("\nChecked: {} services, {} running\n", results.size(), running);
  return out;
}

// {"results":[{"name":…,"state":…,"detail":…,"latency_ms":…,"checked_at":…},…]}
std::string Json(const std::vector<health::Result>& results) {
  std::string out = "{\"results\":[";
  for (size_t i = 0; i < results.size(); ++i) {
    const health::Result& r = results[i];
    if (i > 0) out += ',';
    out += "{\"name\":";
    base::AppendJsonString(out, r.name);
    out += ",\"state\":";
    base::AppendJsonString(out, r.state);
    out += ",\"detail\":";
    base::AppendJsonString(out, r.detail);
    out += ",\"latency_ms\":";
    out += r.latencyMs ? std::to_string(*r.latencyMs) : "null";
    out += ",\"checked_at\":";
    base::AppendJsonString(out, r.checkedAt.Rfc3339());
    out += '}';
  }
  out += "]}\n";
  return out;
}

}  // namespace

cli::Command NewCheckCommand(const config::Config& config) {
  cli::Command c;
  c.use = "check [SERVICE_NAME...]";
  c.short_description = "Check the health of services";
  c.long_description =
      "Checks the named services (all when none are named) along the path of a request: the\n"
      "container and its frpc, the public port, the application behind it, the Traefik route,\n"
      "and, when configured, Traefik's API and the certificate. Stores the results and exits 0\n"
      "only when every checked service is running.";
  c.flags = {{"json", '\0', cli::FlagType::kBool, "Print the results as one JSON document", false}};
  c.action = [&config](const cli::Invocation& invocation) {
    bool allRunning = true;
    if (invocation.GetBool("json")) FailuresAsJson(true);
    {
      const health::Settings settings = HealthSettings(config);  // checked before anything opens
      const Assembly a = Assemble(config, Writes::kNo);
      health::Monitor monitor(settings, a.database, HealthExecutor(settings), *a.routeStore,
                              config.GetString("traefik.host_ip"));
      auto services = monitor.Select(invocation.args());
      if (!services) log::Fatalf("Failed to check services: {}", services.error().message());
      auto results = monitor.Run(*services);
      if (!results) log::Fatalf("Failed to check services: {}", results.error().message());
      monitor.Flush();
      for (const health::Result& r : *results)
        allRunning = allRunning && r.state == health::kRunning;
      if (invocation.GetBool("json")) {
        base::WriteStdout(Json(*results));
      } else if (results->empty()) {
        base::WriteStdout("No services found\n");
      } else {
        base::WriteStdout(Table(*results));
      }
    }
    if (!allRunning) std::exit(1);
  };
  return c;
}

}  // namespace tunnelsmith::cmd
