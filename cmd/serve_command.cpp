// serve: builds the whole component stack and runs the web server until SIGINT or SIGTERM, which
// stop it in order: the requests in progress, deployments included, finish first.
#include <sys/resource.h>

#include <string>
#include <string_view>

#include "cmd/assembly.h"
#include "cmd/commands.h"
#include "cmd/interrupts.h"
#include "internal/base/output.h"
#include "internal/base/quote.h"
#include "internal/log/logger.h"
#include "internal/web/server.h"

namespace tunnelsmith::cmd {
namespace {

// server.port, which must name a port: an absent or mistyped value reads as 0, and port 0 would
// have the server listen on whatever port the system picks.
int64_t ServerPort(const config::Config& config) {
  const int64_t port = config.GetInt("server.port");
  if (port < 1 || port > 65535) {
    log::Fatalf("Invalid server.port {}: want a port number from 1 to 65535",
                base::Quote(config.GetString("server.port")));
  }
  return port;
}

// A cap on connections from the setting `key`: `fallback` when it is absent or 0.
size_t ConnectionCap(const config::Config& config, std::string_view key, size_t fallback) {
  const int64_t value = config.GetInt(key);
  const std::string text = config.GetString(key);
  if (value < 0 || (value == 0 && !text.empty() && text != "0")) {
    log::Fatalf("Invalid {} {}: want a positive number (0 or absent: {})", key, base::Quote(text),
                fallback);
  }
  return value == 0 ? fallback : static_cast<size_t>(value);
}

// Every connection holds a descriptor; the usual soft limit of 1024 open files would stop the
// server short of its cap, so it is raised as far as the hard limit allows.
void RaiseOpenFileLimit(size_t connections) {
  const rlim_t wanted = static_cast<rlim_t>(connections) + 512;  // the store, logs, refusals
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    log::Printf("Warning: the open-file limit ({}) is too low for server.max_connections ({})",
                limit.rlim_cur, connections);
  }
}

}  // namespace

cli::Command NewServeCommand(const config::Config& config) {
  cli::Command c;
  c.use = "serve";
  c.short_description = "Start web server";
  c.action = [&config](const cli::Invocation&) {
    const std::string host = config.GetString("server.host");
    const int64_t port = ServerPort(config);
    web::HttpLimits limits;
    limits.max_connections =
        ConnectionCap(config, "server.max_connections", limits.max_connections);
    limits.max_connections_per_client = ConnectionCap(config, "server.max_connections_per_client",
                                                      limits.max_connections_per_client);

    Assembly a = Assemble(config);
    auto server = web::NewServer(a.portPool.get(), a.deployer.get(), &a.database, host, port,
                                 {.limits = limits, .token = config.GetString("server.token")});
    RaiseOpenFileLimit(limits.max_connections);
    // Before the server starts any thread, so that the signals reach only the guard's.
    InterruptGuard interrupts([&server](std::string_view signal) {
      server->Drain();
      log::Printf(
          "Received {}: no new connections are accepted; waiting for the requests in progress (a "
          "second signal stops at once)",
          signal);
    });

    base::Print("Starting Tunnelsmith Web Server...\n");
    base::Print("Server: http://{}:{}\n", host, port);
    base::Print("Download: http://{}:{}/download/tunnelsmith\n", host, port);
    auto served = server->Start();
    if (!served) log::Fatalf("Failed to start server: {}", served.error().message());
    log::Print("Web server stopped");
  };
  return c;
}

}  // namespace tunnelsmith::cmd
