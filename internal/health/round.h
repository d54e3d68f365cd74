// One round of checks: every given service probed along the path of a request, at most
// `parallel` probes at once, so that N services take about N / parallel probe times. The probe of
// each container runs once and serves every service in it; the Traefik file is read once.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <map>

#include "internal/db/records.h"
#include "internal/db/service_protocols.h"
#include "internal/health/probes.h"
#include "internal/health/routes.h"
#include "internal/health/state.h"

namespace tunnelsmith::health {

struct RoundInput {
  const Settings& settings;
  Probes& probes;
  const RouteFile& routes;
  std::string hostIP;                              // traefik.host_ip
  std::function<std::string(int64_t)> backendURL;  // what a deployment writes
  const std::atomic<bool>* stop = nullptr;         // set: finish early
  // The stored access options by service id; nullptr: not known, the middlewares are not
  // compared.
  const std::map<uint64_t, routes::AccessOptions>* access = nullptr;
  std::string errorPageURL{};  // RouteStore::ErrorPageURL
  // The protocols of the services that are not HTTP, by id; each is probed by its own path.
  std::map<uint64_t, db::ServiceProtocol> protocols{};
  // What a tls service's deployment writes: its TCP router and service.
  std::function<routes::RouteEntry(const routes::RouteSpec&)> expectedEntry{};
};

// The detail of an exposed public port, which names the fix.
std::string ExposedDetail(const std::string& host, int64_t port);

// One result per service, in the order given; all stamped with the time the round started.
// When `stop` was set during the round, the results are incomplete and must be thrown away.
std::vector<Result> RunRound(const std::vector<db::Service>& services, const RoundInput& input);

// Runs fn(0) ... fn(count - 1) on at most `parallel` threads (this one among them); stops
// handing out work once `stop` is set.
void ParallelFor(size_t count, int parallel, const std::function<void(size_t)>& fn,
                 const std::atomic<bool>* stop = nullptr);

}  // namespace tunnelsmith::health
