// serve: builds the whole component stack and runs the web server, with the health checker beside
// it, until SIGINT or SIGTERM, which stop it in order: the requests in progress, deployments
// included, finish first; a round of checks in progress gives up.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/assembly.h"
#include "cmd/commands.h"
#include "cmd/interrupts.h"
#include "internal/base/cores.h"
#include "internal/base/output.h"
#include "internal/base/parse_int.h"
#include "internal/base/quote.h"
#include "internal/base/version.h"
#include "internal/core/doctor.h"
#include "internal/db/trace.h"
#include "internal/health/checker.h"
#include "internal/health/leadership.h"
#include "internal/health/monitor.h"
#include "internal/metrics/recorder.h"
#include "internal/log/logger.h"
#include "internal/web/client_address.h"
#include "internal/web/server.h"

namespace tunnelsmith::cmd {
namespace {

// server.port, which must name a port: read leniently, an absent or mistyped value would be 0,
// and port 0 would have the server listen on whatever port the system picks.
int64_t ServerPort(const config::Config& config) {
  const std::string text = config.GetString("server.port");
  const base::Result<int64_t> port = base::ParseInt(text);
  if (!port || *port < 1 || *port > 65535) {
    log::Fatalf("Invalid setting server.port {}: want a port number from 1 to 65535",
                base::Quote(text));
  }
  return *port;
}

constexpr int64_t kMaxConnectionCap = 1'000'000;

// A cap on connections from setting `key`, or `fallback` while it is unset.
size_t ConnectionCap(const config::Config& config, std::string_view key, size_t fallback) {
  const std::string text = config.GetString(key);
  if (text.empty()) return fallback;
  const base::Result<int64_t> cap = base::ParseInt(text);
  if (!cap || *cap < 1 || *cap > kMaxConnectionCap) {
    log::Fatalf("Invalid setting {} {}: want a whole number from 1 to {}", key, base::Quote(text),
                kMaxConnectionCap);
  }
  return static_cast<size_t>(*cap);
}

// frp.guard_clients: the addresses of the frp server, the only clients POST /frp/handler answers
// when set.
std::vector<std::string> GuardClients(const config::Config& config) {
  std::vector<std::string> clients;
  for (const std::string& entry : config.GetStringList("frp.guard_clients")) {
    std::optional<std::string> address = web::NormalAddress(entry);
    if (!address) {
      log::Fatalf("Invalid setting frp.guard_clients {}: want the IP addresses of the frp server",
                  base::Quote(entry));
    }
    clients.push_back(std::move(*address));
  }
  return clients;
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

// A thread that allocates while the others hold their malloc arenas gets one of its own, up to
// eight per core, and every arena keeps the memory it once held: with a thread per connection that
// left 4 to 6 MB more resident after a burst of requests on 32 connections than one arena per
// core, which still lets every core allocate at once. Must run before any other thread starts.
void LimitMallocArenas() { ::mallopt(M_ARENA_MAX, static_cast<int>(base::UsableCores())); }

// One round of the checker over every stored service; a failure is logged and the next round
// tries again.
// With `recorder`, the round's duration and its results' states are counted for GET /metrics.
void CheckerRound(health::Monitor& monitor, metrics::Recorder* recorder) {
  const auto start = std::chrono::steady_clock::now();
  auto services = monitor.Select({});
  if (!services) {
    log::Printf("Health check failed: {}", services.error().message());
    return;
  }
  auto results = monitor.Run(*services);
  if (!results) {
    log::Printf("Health check failed: {}", results.error().message());
    return;
  }
  if (recorder == nullptr || results->empty()) return;
  std::vector<std::string> states;
  states.reserve(results->size());
  for (const health::Result& result : *results) states.push_back(result.state);
  recorder->RecordRound(std::chrono::steady_clock::now() - start, states);
}

// An on/off setting (server.protect_reads, server.metrics, server.protect_metrics): only true, 1,
// yes and on turn it on; anything else but unset, false, 0, no and off is refused, so that a
// typo does not leave the reads open unnoticed.
bool Switch(const config::Config& config, const std::string& key) {
  const std::string text = config.GetString(key);
  if (text == "true" || text == "1" || text == "yes" || text == "on") return true;
  if (text.empty() || text == "false" || text == "0" || text == "no" || text == "off") return false;
  log::Fatalf("Invalid setting {} {}: want true or false", key, base::Quote(text));
}

}  // namespace

cli::Command NewServeCommand(const config::Config& config) {
  cli::Command c;
  c.use = "serve";
  c.short_description = "Start web server";
  c.action = [&config](const cli::Invocation&) {
    LimitMallocArenas();
    // Settings are checked before anything is opened, the store's own first as everywhere.
    (void)StoreAddressOf(config);
    const std::string host = config.GetString("server.host");
    const int64_t port = ServerPort(config);
    web::HttpLimits limits;
    limits.max_connections =
        ConnectionCap(config, "server.max_connections", limits.max_connections);
    limits.max_connections_per_client = ConnectionCap(config, "server.max_connections_per_client",
                                                      limits.max_connections_per_client);
    health::Settings health = HealthSettings(config);
    std::vector<std::string> guardClients = GuardClients(config);
    const bool protectReads = Switch(config, "server.protect_reads");
    const bool metricsOn = Switch(config, "server.metrics");
    const bool protectMetrics = Switch(config, "server.protect_metrics");
    health.keepLatencies = metricsOn;
    const bool console = Switch(config, "server.console");

    Assembly a = Assemble(config);
    // Declared before the server and the checker, so that both are gone before they go.
    metrics::Recorder recorder;
    metrics::Recorder* const counting = metricsOn ? &recorder : nullptr;
    std::atomic<bool> stopChecks{false};
    const std::shared_ptr<incus::Executor> healthExecutor = HealthExecutor(health);
    health::Monitor monitor(health, a.database, healthExecutor, *a.routeStore,
                            config.GetString("traefik.host_ip"), &stopChecks);
    // For GET /api/doctor and POST /api/doctor/fix; it outlives the server, declared first.
    core::Doctor apiDoctor(*a.deployer, *a.portPool, *a.frpcManager, *a.routeStore, *a.executor,
                           a.database.DB);
    auto server = web::NewServer(a.portPool.get(), a.deployer.get(), &a.database, host, port,
                                 {.limits = limits,
                                  .token = config.GetString("server.token"),
                                  .traefikToken = config.GetString("server.traefik_token"),
                                  .guardKey = a.guardKey,
                                  .guardClients = std::move(guardClients),
                                  .health = &monitor,
                                  .doctor = &apiDoctor,
                                  .protectReads = protectReads,
                                  .metrics = counting,
                                  .protectMetrics = protectMetrics,
                                  .console = console,
                                  .executor = a.executor.get()});
    RaiseOpenFileLimit(limits.max_connections);
    // Before the server starts any thread, so that the signals reach only the guard's.
    InterruptGuard interrupts(
        [&server, &stopChecks](std::string_view signal) {
          stopChecks = true;
          server->Drain();
          log::Printf(
              "Received {}: no new connections are accepted; waiting for the requests in progress "
              "(a second signal stops at once)",
              signal);
        },
        [&a, &healthExecutor] {
          a.executor->KillRunning();
          healthExecutor->KillRunning();
        });

    // Which build answers: the stdout lines below stay as they always were.
    log::Printf("tunnelsmith {} starting", base::Version());
    {
      // Drift left by a crash or a hand edit is named once at start-up; repairs are the operator's.
      core::Doctor doctor(*a.deployer, *a.portPool, *a.frpcManager, *a.routeStore, *a.executor,
                          a.database.DB);
      auto summary = core::StartupSummary(doctor);
      if (!summary) {
        log::Printf("Warning: failed to check for inconsistencies: {}", summary.error().message());
      } else if (!summary->empty()) {
        log::Print(*summary);
      }
    }
    // The check read every service, port and route: hand the pages it freed back, or an idle
    // serve keeps them resident for good (tens of MB at 50,000 services).
    ::malloc_trim(0);
    base::Print("Starting Tunnelsmith Web Server...\n");
    base::Print("Server: http://{}:{}\n", host, port);
    base::Print("Download: http://{}:{}/download/tunnelsmith\n", host, port);
    if (console) log::Printf("Console: http://{}:{}/console", host, port);
    // Requests must not wait for whoever reads standard output (perhaps nobody).
    db::trace::StartQueue();

    // Among several serve on one PostgreSQL store, one at a time runs the checks.
    health::Leadership leadership(a.database.DB);
    health::Checker checker(
        health.interval,
        [&monitor, &leadership, counting] {
          if (leadership.Lead()) CheckerRound(monitor, counting);
        },
        stopChecks);
    if (health.interval.count() > 0) {
      log::Printf("Health checks every {} s, {} at a time, time-out {} s", health.interval.count(),
                  health.parallel, health.timeout.count() / 1000);
      checker.Start();
    }
    auto served = server->Start();
    checker.Stop();
    // The last entries, unless nobody takes them.
    (void)db::trace::StopQueue(std::chrono::seconds(5));
    if (!served) log::Fatalf("Failed to start server: {}", served.error().message());
    log::Print("Web server stopped");
  };
  return c;
}

}  // namespace tunnelsmith::cmd
