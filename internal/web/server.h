// The HTTP face of the system: the landing page, the download of the running executable, the
// read-only JSON API over the store and the registration endpoint. It owns the route table and
// the listener; the port pool, the deployer and the database belong to the caller and must
// outlive the Server.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/db/records.h"
#include "internal/web/http.h"
#include "internal/web/http_server.h"
#include "internal/web/rejection_log.h"
#include "internal/web/store_cache.h"

namespace tunnelsmith::core {
class PortPool;
class Deployer;
class Doctor;
}  // namespace tunnelsmith::core

namespace tunnelsmith::db {
struct Database;
}  // namespace tunnelsmith::db

namespace tunnelsmith::health {
class Monitor;
}  // namespace tunnelsmith::health

namespace tunnelsmith::metrics {
class Recorder;
}  // namespace tunnelsmith::metrics

namespace tunnelsmith::incus {
class Executor;
}  // namespace tunnelsmith::incus

namespace tunnelsmith::web {

// The largest body /api/register accepts; anything bigger gets 413 "Request body too large".
inline constexpr uint64_t kMaxRegisterBody = 1 << 20;
// The largest frp server-plugin request POST /frp/handler reads.
inline constexpr uint64_t kMaxFRPPluginBody = 64 << 10;
// The largest body the management API's other routes (PATCH, checks, the doctor) read.
inline constexpr uint64_t kMaxApiBody = 64 << 10;

class Server {
 public:
  // Settings that `serve` leaves at their defaults and tests change.
  struct Options {
    std::string binaryPath{};  // the file offered as download; empty: the running executable
    HttpLimits limits{};
    // The bearer token that POST /api/register asks for (server.token); empty: registration is
    // refused with 403.
    std::string token{};
    // The bearer token that GET /api/traefik asks for (server.traefik_token); empty: the endpoint
    // answers loopback clients only, others get 403.
    std::string traefikToken{};
    // The port guard's key (frp.guard_key) while frp.port_guard is on: POST /frp/handler then
    // answers the frp server's plugin requests. Unset: that path is unknown (404).
    std::optional<std::string> guardKey{};
    // The clients that POST /frp/handler answers (frp.guard_clients), as NormalAddress gives
    // them; others get 403 before their body is read. Empty: every client.
    std::vector<std::string> guardClients{};
    // Health results for GET /api/services/{name}/checks; nullptr: that route answers 404.
    health::Monitor* health = nullptr;
    // The doctor for GET /api/doctor and POST /api/doctor/fix; nullptr: those answer 404.
    core::Doctor* doctor = nullptr;
    // server.protect_reads: the reading routes (services, ports, stats, checks) want a token
    // with the scope "read" (or server.token). Off: they are open, as they always were.
    bool protectReads = false;
    // server.metrics: GET /metrics answers, with what this recorder counted; nullptr: that path
    // is unknown (404) and nothing is counted.
    metrics::Recorder* metrics = nullptr;
    // server.protect_metrics: GET /metrics wants a token with the scope "read" and no limits.
    bool protectMetrics = false;
    // server.console: /console serves the management console (its page, script, texts and
    // style). Off: those paths are unknown (404), as they always were.
    bool console = false;
    // Lists the containers for GET /api/containers; nullptr: that route answers 404.
    incus::Executor* executor = nullptr;
  };

  Server(core::PortPool* portPool, core::Deployer* deployer, db::Database* database,
         std::string host, int64_t port, Options options);
  // Stops serving and waits for requests in progress.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers the routes, logs where the server and the download are, listens on "host:port"
  // and serves. Returns only when listening or serving fails, with that error.
  base::Status Start();

  // Start in steps, for callers that need the bound port before serving (port 0 takes any free
  // port): Listen binds; Serve serves until Close, Drain or a failure.
  base::Status Listen();
  uint16_t BoundPort() const;
  base::Status Serve();
  void Close();

  // Stops in order, from any thread and at any time (also before Start, which then returns at
  // once): no new connections or requests are taken, the requests in progress (deployments
  // included) run to their end and are answered, then Start or Serve returns without error.
  void Drain();

  const std::string& BinaryPath() const { return binaryPath; }

 private:
  void handleIndex(Response& w, const Request& r);
  void handleDownload(Response& w, const Request& r);
  void handleDownloadBinary(Response& w, const Request& r);
  void handleServices(Response& w, const Request& r);
  void handlePorts(Response& w, const Request& r);
  void handleStats(Response& w, const Request& r);
  // Method, then token, on the header alone; handleRegister runs only for what it admits.
  bool admitRegister(Response& w, const Request& r);
  void handleRegister(Response& w, const Request& r);
  void handleTraefik(Response& w, const Request& r);
  // GET /error-page/{name}?status=N: the page the "errors" middleware shows (error_page.h).
  void handleErrorPage(Response& w, const Request& r);
  bool admitFRPPlugin(Response& w, const Request& r);
  void handleFRPPlugin(Response& w, const Request& r);
  void handleChecks(Response& w, const Request& r);
  void handleHistory(Response& w, const Request& r);
  bool admitMetrics(Response& w, const Request& r);
  void handleMetrics(Response& w, const Request& r);

  // The management API (api_handlers.cpp): each route admits a request on its header (token,
  // scope, the token's limits against the path's service) before its bounded body is read.
  struct Access;
  Access authorize(const Request& r, std::string_view scope, bool record);
  bool admitRead(Response& w, const Request& r);
  bool admitServices(Response& w, const Request& r);
  bool admitService(Response& w, const Request& r);
  bool admitServiceCheck(Response& w, const Request& r);
  bool admitDoctor(Response& w, const Request& r);
  bool admitDoctorFix(Response& w, const Request& r);
  // The doctor's routes: only `method` (GET also admits HEAD), a token with `scope` and no limits.
  bool admitUnlimited(Response& w, const Request& r, std::string_view method,
                      std::string_view scope);
  bool admitNamed(Response& w, const Request& r, std::string_view scope);
  void handleApiDeploy(Response& w, const Request& r);
  void handleService(Response& w, const Request& r);
  void handleServiceCheck(Response& w, const Request& r);
  void handleDoctor(Response& w, const Request& r);
  void handleDoctorFix(Response& w, const Request& r);
  void handleOpenApi(Response& w, const Request& r);
  // Who the token is, the containers it may deploy into, the tokens (admin), and what one
  // service's audit and published configuration hold (api_tokens.cpp, api_details.cpp).
  void handleWhoAmI(Response& w, const Request& r);
  bool admitTokens(Response& w, const Request& r);
  void handleTokens(Response& w, const Request& r);
  bool admitToken(Response& w, const Request& r);
  void handleToken(Response& w, const Request& r);
  bool admitContainers(Response& w, const Request& r);
  void handleContainers(Response& w, const Request& r);
  void handleServiceAudit(Response& w, const Request& r);
  void handleServiceConfig(Response& w, const Request& r);
  // Only GET (and HEAD) of a service's details, for a token with "read" whose limits admit it.
  bool admitDetails(Response& w, const Request& r);
  // Drops the services outside the limits of the token the request presents, if any (with
  // server.protect_reads that is the read token it was admitted with).
  void filterReadable(const Request& r, std::vector<db::Service>& services);
  // The presented token when it is known, unexpired and has limits; nothing otherwise.
  std::optional<db::Token> limitsOf(const Request& r);
  void audit(const Access& access, const Request& r, uint64_t serviceID, bool ok,
             std::string_view what);

  std::shared_ptr<const Mux> routes();

  core::PortPool* portPool;
  core::Deployer* deployer;
  db::Database* database;
  std::string host;
  int64_t port;
  std::string binaryPath;
  std::string token;                    // never logged
  std::string traefikToken;             // never logged
  std::optional<std::string> guardKey;  // never logged
  std::vector<std::string> guardClients;
  // What the port guard's rejections write: the same one once a minute, at most 100 a minute.
  RejectionLog guardRejections{std::chrono::minutes(1), 100};
  health::Monitor* health;
  core::Doctor* doctor;
  bool protectReads;
  bool console;
  incus::Executor* executor;
  std::string landingPage;  // kLandingPage, with the sign-in while protectReads
  std::shared_ptr<class AuthThrottle> throttle;  // failed token attempts per client address
  HttpLimits limits;
  // GET /api/stats, and GET /api/services while everyone may read every service.
  StoreCache statsCache;
  StoreCache servicesCache;
  // The last reply of GET /api/traefik and the store's change counter it was built at: a poll
  // while nothing was committed gets it without reading the services.
  struct TraefikReply {
    uint32_t counter = 0;
    std::string tag;
    std::string body;
  };
  std::mutex traefikMutex;
  std::shared_ptr<const TraefikReply> lastTraefik;  // guarded by traefikMutex
  metrics::Recorder* metrics;
  bool protectMetrics;
  HttpStats httpStats;  // the listener's counts, for GET /metrics
  // The services as the last scrape of GET /metrics read them, and the change counter then.
  struct MetricsServices;
  std::shared_ptr<const MetricsServices> metricsServices();
  std::mutex metricsMutex;
  std::shared_ptr<const MetricsServices> lastServices;  // guarded by metricsMutex
  std::mutex mu;          // guards listener's creation against Drain, and draining
  bool draining = false;  // guarded by mu
  // Last, so that it is closed (and its connections finished) before anything they use goes.
  std::unique_ptr<HttpListener> listener;
};

// A Server for host:port over the given components; the download serves the running executable
// (as /proc/self/exe names it, " (deleted)" dropped; "./tunnelsmith" when that fails).
std::unique_ptr<Server> NewServer(core::PortPool* portPool, core::Deployer* deployer,
                                  db::Database* database, std::string host, int64_t port,
                                  Server::Options options = {});

// How many of `services` have the status "active", compared exactly.
int64_t countActiveServices(const std::vector<db::Service>& services);

// The path of the running executable as the system reports it, or "./tunnelsmith".
std::string ExecutablePath();

}  // namespace tunnelsmith::web
