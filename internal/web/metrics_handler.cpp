// GET /metrics: the figures of this host in Prometheus' text format. The store is read (the pool's
// counts, the services) and the services' states rendered only when something was committed since
// the last scrape, as the store's change counter tells; the latencies come from the checker's
// memory. Never one query per service.
#include <algorithm>
#include <array>
#include <unordered_map>

#include "internal/base/time.h"
#include "internal/core/deploy.h"
#include "internal/db/change_counter.h"
#include "internal/db/database.h"
#include "internal/db/trace.h"
#include "internal/health/monitor.h"
#include "internal/health/state.h"
#include "internal/metrics/exposition.h"
#include "internal/metrics/recorder.h"
#include "internal/web/server.h"

namespace tunnelsmith::web {
namespace {

// Every state a service can be in, as health names them; one sample each per service.
constexpr std::array<std::string_view, 11> kStates = {
    health::kRunning,      health::kContainerDown, health::kFrpcStopped, health::kTunnelDown,
    health::kAppDown,      health::kRouteMissing,  health::kRouteError,  health::kExposed,
    health::kCertInvalid,  health::kCertExpiring,  health::kUnknown,
};

}  // namespace

// What a scrape needs of the stored services: their state family, rendered, and per service the
// label set of its other samples with what they are computed from.
struct Server::MetricsServices {
  uint32_t counter = 0;
  db::PortStats ports;
  std::string states;
  struct Row {
    uint64_t id = 0;
    std::string labels;  // {service="...",container="...",port="..."}
    std::optional<base::Time> lastCheck;
  };
  std::vector<Row> rows;
};

std::shared_ptr<const Server::MetricsServices> Server::metricsServices() {
  const std::optional<uint32_t> before = db::ChangeCounter(*database->DB);
  {
    std::lock_guard lock(metricsMutex);
    if (before && lastServices && lastServices->counter == *before) return lastServices;
  }
  auto ports = database->GetPortStats();
  if (!ports) return nullptr;
  auto services = deployer->ListServices();
  if (!services) return nullptr;
  auto read = std::make_shared<MetricsServices>();
  read->counter = before.value_or(0);
  read->ports = std::move(*ports);
  metrics::Exposition states;
  states.Family("tunnelsmith_service_state", "gauge",
                "The latest health state of each service: 1 for its state, 0 for the others.");
  read->rows.reserve(services->size());
  std::string port;
  for (const db::Service& s : *services) {
    port = std::to_string(s.RemotePort);
    const std::string_view current = s.FRPCStatus.empty() ? health::kUnknown : s.FRPCStatus;
    for (std::string_view state : kStates) {
      states.Sample("tunnelsmith_service_state",
                    {{"service", s.Name}, {"container", s.ContainerName}, {"port", port},
                     {"state", state}},
                    state == current ? 1 : 0);
    }
    read->rows.push_back(
        {.id = s.ID,
         .labels = metrics::LabelSet(
             {{"service", s.Name}, {"container", s.ContainerName}, {"port", port}}),
         .lastCheck = s.LastCheck});
  }
  read->states = std::move(states.Text());
  if (before && db::ChangeCounter(*database->DB) == before) {
    std::lock_guard lock(metricsMutex);
    lastServices = read;
  }
  return read;
}

bool Server::admitMetrics(Response& w, const Request& r) {
  if (protectMetrics) return admitUnlimited(w, r, "GET", "read");
  if (r.method == "GET" || r.method == "HEAD") return true;
  Error(w, "Method not allowed", 405);
  return false;
}

void Server::handleMetrics(Response& w, const Request&) {
  const std::shared_ptr<const MetricsServices> services = metricsServices();
  if (!services) return Error(w, "failed to read the store", 500);
  const db::PortStats* stats = &services->ports;
  const std::unordered_map<uint64_t, uint64_t> latencies =
      health ? health->Latencies() : std::unordered_map<uint64_t, uint64_t>();

  metrics::Exposition out;
  out.Text().reserve(services->states.size() + 160 * services->rows.size() + 8192);
  out.Raw(services->states);
  out.Family("tunnelsmith_service_check_age_seconds", "gauge",
             "Seconds since each service was last checked; services never checked are left out.");
  const base::Time now = base::Time::Now();
  for (const MetricsServices::Row& row : services->rows) {
    if (!row.lastCheck) continue;
    const double age = static_cast<double>(now.UnixSeconds() - row.lastCheck->UnixSeconds()) +
                       static_cast<double>(now.Nanos() - row.lastCheck->Nanos()) / 1e9;
    out.Raw("tunnelsmith_service_check_age_seconds");
    out.Raw(row.labels);
    out.Raw(" ");
    metrics::AppendValue(out.Text(), std::max(age, 0.0));
    out.Raw("\n");
  }
  out.Family("tunnelsmith_service_probe_latency_seconds", "gauge",
             "How long the application took to answer the latest probe of this server's checker.");
  for (const MetricsServices::Row& row : services->rows) {
    auto it = latencies.find(row.id);
    if (it == latencies.end()) continue;
    out.Raw("tunnelsmith_service_probe_latency_seconds");
    out.Raw(row.labels);
    out.Raw(" ");
    metrics::AppendValue(out.Text(), static_cast<double>(it->second) / 1000);
    out.Raw("\n");
  }
  out.Family("tunnelsmith_pool_ports", "gauge", "Ports of the pool, by state.");
  for (const char* state : {"free", "used", "reserved"}) {
    auto it = stats->find(state);
    out.Sample("tunnelsmith_pool_ports", {{"state", state}},
               it == stats->end() ? 0 : static_cast<double>(it->second));
  }
  out.Family("tunnelsmith_pool_size", "gauge", "Ports in the pool.");
  auto total = stats->find("total");
  out.Sample("tunnelsmith_pool_size", {},
             total == stats->end() ? 0 : static_cast<double>(total->second));
  out.Family("tunnelsmith_http_connections_open", "gauge", "Connections open to this server.");
  out.Sample("tunnelsmith_http_connections_open", {}, static_cast<double>(httpStats.open.load()));
  out.Family("tunnelsmith_http_connections_refused_total", "counter",
             "Connections refused at server.max_connections or server.max_connections_per_client.");
  out.Sample("tunnelsmith_http_connections_refused_total", {},
             static_cast<double>(httpStats.refused.load()));
  out.Family("tunnelsmith_trace_dropped_total", "counter",
             "Statement trace entries dropped while standard output was not read.");
  out.Sample("tunnelsmith_trace_dropped_total", {},
             static_cast<double>(db::trace::DroppedEntries()));
  metrics->Render(out);

  w.status = 200;
  w.header.Set("Content-Type", std::string(metrics::kContentType));
  w.body = std::move(out.Text());
}

}  // namespace tunnelsmith::web
