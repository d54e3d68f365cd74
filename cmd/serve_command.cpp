// serve: builds the whole component stack and runs the web server until the process is killed,
// with the health checker beside it.
#include <atomic>
#include <chrono>
#include <string>

#include "cmd/assembly.h"
#include "cmd/commands.h"
#include "internal/base/output.h"
#include "internal/health/checker.h"
#include "internal/health/monitor.h"
#include "internal/log/logger.h"
#include "internal/web/server.h"

namespace tunnelsmith::cmd {
namespace {

// One round of the checker over every stored service; a failure is logged and the next round
// tries again.
void CheckerRound(health::Monitor& monitor) {
  auto services = monitor.Select({});
  if (!services) {
    log::Printf("Health check failed: {}", services.error().message());
    return;
  }
  if (auto results = monitor.Run(*services); !results) {
    log::Printf("Health check failed: {}", results.error().message());
  }
}

}  // namespace

cli::Command NewServeCommand(const config::Config& config) {
  cli::Command c;
  c.use = "serve";
  c.short_description = "Start web server";
  c.action = [&config](const cli::Invocation&) {
    const health::Settings settings = HealthSettings(config);  // checked before anything opens
    Assembly a = Assemble(config);
    const std::string host = config.GetString("server.host");
    const int64_t port = config.GetInt("server.port");
    // Declared before the checker, so that the checker's thread has ended before they go.
    std::atomic<bool> stopChecks{false};
    health::Monitor monitor(settings, a.database, HealthExecutor(settings), *a.traefikManager,
                            config.GetString("traefik.host_ip"), &stopChecks);
    auto server = web::NewServer(a.portPool.get(), a.deployer.get(), &a.database, host, port,
                                 {.token = config.GetString("server.token"), .health = &monitor});

    base::Print("Starting Tunnelsmith Web Server...\n");
    base::Print("Server: http://{}:{}\n", host, port);
    base::Print("Download: http://{}:{}/download/tunnelsmith\n", host, port);

    // A summary of the host's state belongs here, before the first round of checks.
    health::Checker checker(
        settings.interval, [&monitor] { CheckerRound(monitor); }, stopChecks);
    if (settings.interval.count() > 0) {
      log::Printf("Health checks every {} s, {} at a time, time-out {} s",
                  settings.interval.count(), settings.parallel, settings.timeout.count() / 1000);
      checker.Start();
    }
    auto served = server->Start();
    checker.Stop();
    if (!served) log::Fatalf("Failed to start server: {}", served.error().message());
  };
  return c;
}

}  // namespace tunnelsmith::cmd
