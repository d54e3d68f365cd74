#include "internal/web/server.h"

#include "internal/web/error_page.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/base/json_text.h"
#include "internal/base/parse_int.h"
#include "internal/base/quote.h"
#include "internal/core/deploy.h"
#include "internal/core/port_pool.h"
#include "internal/db/database.h"
#include "internal/db/health_history.h"
#include "internal/health/monitor.h"
#include "internal/log/logger.h"
#include "internal/metrics/recorder.h"
#include "internal/web/api_access.h"
#include "internal/web/console/console_page.h"
#include "internal/web/json_reply.h"
#include "internal/web/landing.h"
#include "internal/web/read_documents.h"
#include "internal/web/routing.h"
#include "internal/web/static_file.h"

namespace tunnelsmith::web {
namespace {

template <typename Record>
std::string JsonArrayOf(const std::vector<Record>& records) {
  std::string out = "[";
  for (const Record& record : records) {
    if (out.size() > 1) out += ',';
    db::AppendJson(out, record);
  }
  out += ']';
  return out;
}

}  // namespace

std::string ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "./tunnelsmith";
  std::string path(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

Server::Server(core::PortPool* portPool, core::Deployer* deployer, db::Database* database,
               std::string host, int64_t port, Options options)
    : portPool(portPool),
      deployer(deployer),
      database(database),
      host(std::move(host)),
      port(port),
      binaryPath(options.binaryPath.empty() ? ExecutablePath() : std::move(options.binaryPath)),
      token(std::move(options.token)),
      traefikToken(std::move(options.traefikToken)),
      guardKey(std::move(options.guardKey)),
      guardClients(std::move(options.guardClients)),
      health(options.health),
      doctor(options.doctor),
      protectReads(options.protectReads),
      console(options.console),
      executor(options.executor),
      landingPage(LandingPage(options.protectReads)),
      throttle(NewAuthThrottle()),
      limits(options.limits),
      statsCache(database ? database->DB : nullptr),
      servicesCache(database ? database->DB : nullptr),
      metrics(options.metrics),
      protectMetrics(options.protectMetrics) {
  if (metrics != nullptr) {
    httpStats.replied = [recorder = metrics](std::string_view route, int status) {
      recorder->RecordRequest(route, status);
    };
  }
}

Server::~Server() = default;

std::unique_ptr<Server> NewServer(core::PortPool* portPool, core::Deployer* deployer,
                                  db::Database* database, std::string host, int64_t port,
                                  Server::Options options) {
  return std::make_unique<Server>(portPool, deployer, database, std::move(host), port,
                                  std::move(options));
}

std::shared_ptr<const Mux> Server::routes() {
  auto mux = std::make_shared<Mux>();
  auto bind = [this](void (Server::*handler)(Response&, const Request&)) {
    return [this, handler](Response& w, const Request& r) { (this->*handler)(w, r); };
  };
  mux->Handle("/", bind(&Server::handleIndex));
  mux->Handle("/download", bind(&Server::handleDownload));
  mux->Handle("/download/tunnelsmith", bind(&Server::handleDownloadBinary));
  mux->Handle(
      "/api/services",
      [this](Response& w, const Request& r) {
        if (r.method == "POST") return handleApiDeploy(w, r);
        handleServices(w, r);
      },
      kMaxRegisterBody, [this](Response& w, const Request& r) { return admitServices(w, r); });
  mux->Handle("/api/ports", bind(&Server::handlePorts), {},
              [this](Response& w, const Request& r) { return admitRead(w, r); });
  mux->Handle("/api/stats", bind(&Server::handleStats), {},
              [this](Response& w, const Request& r) { return admitRead(w, r); });
  mux->Handle("/api/register", bind(&Server::handleRegister), kMaxRegisterBody,
              [this](Response& w, const Request& r) { return admitRegister(w, r); });
  mux->Handle("/api/traefik", bind(&Server::handleTraefik));
  // Only while traefik.error_page_url sends Traefik here: otherwise the path is unknown.
  if (deployer != nullptr && !deployer->Routes().ErrorPageURL().empty()) {
    mux->Handle("/error-page/{name}", bind(&Server::handleErrorPage));
  }
  if (guardKey) {
    Admission admit;
    if (!guardClients.empty()) {
      admit = [this](Response& w, const Request& r) { return admitFRPPlugin(w, r); };
    }
    mux->Handle("/frp/handler", bind(&Server::handleFRPPlugin), kMaxFRPPluginBody,
                std::move(admit));
  }
  mux->Handle(
      "/api/services/{name}/checks", bind(&Server::handleChecks), {},
      [this](Response& w, const Request& r) { return !protectReads || admitNamed(w, r, "read"); });
  mux->Handle("/api/services/{name}", bind(&Server::handleService), kMaxApiBody,
              [this](Response& w, const Request& r) { return admitService(w, r); });
  mux->Handle("/api/services/{name}/check", bind(&Server::handleServiceCheck), kMaxApiBody,
              [this](Response& w, const Request& r) { return admitServiceCheck(w, r); });
  mux->Handle("/api/doctor", bind(&Server::handleDoctor), kMaxApiBody,
              [this](Response& w, const Request& r) { return admitDoctor(w, r); });
  mux->Handle("/api/doctor/fix", bind(&Server::handleDoctorFix), kMaxApiBody,
              [this](Response& w, const Request& r) { return admitDoctorFix(w, r); });
  mux->Handle("/api/openapi.json", bind(&Server::handleOpenApi));
  mux->Handle("/api/history", bind(&Server::handleHistory), {},
              [this](Response& w, const Request& r) { return admitRead(w, r); });
  mux->Handle("/api/whoami", bind(&Server::handleWhoAmI));
  mux->Handle("/api/containers", bind(&Server::handleContainers), {},
              [this](Response& w, const Request& r) { return admitContainers(w, r); });
  mux->Handle("/api/tokens", bind(&Server::handleTokens), kMaxApiBody,
              [this](Response& w, const Request& r) { return admitTokens(w, r); });
  mux->Handle("/api/tokens/{name}", bind(&Server::handleToken), kMaxApiBody,
              [this](Response& w, const Request& r) { return admitToken(w, r); });
  mux->Handle("/api/services/{name}/audit", bind(&Server::handleServiceAudit), {},
              [this](Response& w, const Request& r) { return admitDetails(w, r); });
  mux->Handle("/api/services/{name}/config", bind(&Server::handleServiceConfig), {},
              [this](Response& w, const Request& r) { return admitDetails(w, r); });
  if (console) {
    for (const std::string_view path : ConsolePaths()) {
      mux->Handle(std::string(path), [](Response& w, const Request& r) { ServeConsole(w, r); });
    }
  }
  if (metrics != nullptr) {
    mux->Handle("/metrics", bind(&Server::handleMetrics), {},
                [this](Response& w, const Request& r) { return admitMetrics(w, r); });
  }
  return mux;
}

base::Status Server::Start() {
  const std::string address = fmt::format("{}:{}", host, port);
  log::Printf("Starting web server on http://{}\n", address);
  log::Printf("Binary download: http://{}/download/tunnelsmith\n", address);
  TRY(Listen());
  return Serve();
}

base::Status Server::Listen() {
  auto listening = HttpListener::Listen(host, port);
  if (!listening) return std::unexpected(std::move(listening).error());
  std::lock_guard lock(mu);
  listener = std::move(*listening);
  if (draining) listener->Drain();
  return {};
}

uint16_t Server::BoundPort() const { return listener ? listener->port() : 0; }

base::Status Server::Serve() {
  if (!listener) TRY(Listen());
  return listener->Serve(routes(), limits, &httpStats);
}

void Server::Close() {
  std::lock_guard lock(mu);
  if (listener) listener->Close();
}

void Server::Drain() {
  std::lock_guard lock(mu);
  draining = true;
  if (listener) listener->Drain();
}

void Server::handleIndex(Response& w, const Request& r) {
  if (r.path != "/") return Error(w, "404 page not found", 404);
  w.header.Set("Content-Type", "text/html; charset=utf-8");
  w.status = 200;
  w.body.assign(landingPage);
}

void Server::handleErrorPage(Response& w, const Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return Error(w, "Method not allowed", 405);
  ErrorPageFacts facts{.Service = PathSegment(r.path, 1)};
  const std::string query = r.query.value_or("");
  for (std::string_view rest = query; !rest.empty();) {
    const std::string_view pair = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    if (pair == "status=502" || pair == "status=503" || pair == "status=504") {
      facts.Status = pair.back() - '0' + 500;
    }
  }
  // A name that is not stored gets the page of a service never checked: the page tells no one
  // which names exist.
  if (auto service = database->DB->First<db::Service>({.where = {"name = ?", {facts.Service}}})) {
    facts.State = service->FRPCStatus;
    facts.CheckedAt = service->LastCheck;
    if (auto running = db::LastCheckInState(*database->DB, service->ID, "running");
        running && *running) {
      facts.LastWorking = **running;
    }
  }
  w.header.Set("Content-Type", "text/html; charset=utf-8");
  w.header.Set("Cache-Control", "no-store");
  w.status = 200;
  w.body = ErrorPageHtml(facts);
}

void Server::handleDownload(Response& w, const Request& r) { Redirect(w, r, "/", 302); }

void Server::handleDownloadBinary(Response& w, const Request& r) {
  struct stat st {};
  if (::stat(binaryPath.c_str(), &st) != 0) return Error(w, "Binary not found", 404);
  w.header.Set("Content-Disposition", "attachment; filename=tunnelsmith");
  w.header.Set("Content-Type", "application/octet-stream");
  w.header.Set("Content-Length", std::to_string(st.st_size));
  ServeFile(w, r, binaryPath);
  w.after_sent = [client = r.remote_addr] { log::Printf("Binary downloaded by {}\n", client); };
}

void Server::handleServices(Response& w, const Request& r) {
  if (!protectReads && !limitsOf(r)) {
    // Everyone sees every service: one document, kept until the store commits. A token with
    // limits gets its own services below, read afresh.
    auto body = servicesCache.Get([this]() -> base::Result<std::string> {
      auto services = deployer->ListServices();
      if (!services) return base::Fail(services.error());
      return ServicesDocument(*services);
    });
    if (!body) return Error(w, body.error().message(), 500);
    return WriteJson(w, 200, **body);
  }
  auto services = deployer->ListServices();
  if (!services) return Error(w, services.error().message(), 500);
  filterReadable(r, *services);
  WriteJson(w, 200, ServicesDocument(*services));
}

void Server::handlePorts(Response& w, const Request&) {
  auto ports = portPool->ListPorts("", 100, 0);
  if (!ports) return Error(w, ports.error().message(), 500);
  WriteJson(w, 200,
            JsonObject()
                .Raw("ports", JsonArrayOf(*ports))
                .Int("total", static_cast<int64_t>(ports->size()))
                .Text());
}

void Server::handleStats(Response& w, const Request&) {
  auto body = statsCache.Get([this]() -> base::Result<std::string> {
    auto stats = database->GetPortStats();
    if (!stats) return base::Fail(stats.error());
    // Counted by the store: reading every service for two numbers grew with the services.
    auto services = database->CountServices();
    if (!services) return base::Fail(services.error());
    return StatsDocument(*stats, *services);
  });
  if (!body) return Error(w, body.error().message(), 500);
  WriteJson(w, 200, **body);
}

// GET /api/services/{name}/checks?hours=24: the health results of one service over the last
// `hours` (1 to 8760, default 24), oldest first.
void Server::handleChecks(Response& w, const Request& r) {
  if (health == nullptr) return Error(w, "404 page not found", 404);
  auto failure = [&w](int status, std::string_view error) {
    WriteJson(w, status, JsonObject().String("error", error).Bool("success", false).Text());
  };
  int64_t hours = 24;
  const std::string query = r.query.value_or("");  // the view below must not outlive it
  for (std::string_view rest = query; !rest.empty();) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (!pair.starts_with("hours=")) continue;
    const std::string value = PercentDecode(pair.substr(6));
    auto parsed = base::ParseInt(value);
    if (!parsed || *parsed < 1 || *parsed > 8760) {
      return failure(400, fmt::format("invalid hours {}: want a whole number from 1 to 8760",
                                      base::Quote(value)));
    }
    hours = *parsed;
  }
  const std::string name = PathSegment(r.path, 2);
  auto service = database->DB->First<db::Service>({.where = {"name = ?", {name}}});
  if (!service && service.error().IsNotFound()) {
    return failure(404, fmt::format("service not found: {}", name));
  }
  if (!service) return failure(500, service.error().message());
  if (auto prepared = health->Prepare(); !prepared) {
    return failure(500, prepared.error().message());
  }
  const base::Time now = base::Time::Now();
  const base::Time since =
      base::Time::FromUnix(now.UnixSeconds() - hours * 3600, now.Nanos(), now.OffsetSeconds());
  auto checks = health::Monitor::History(*database, service->ID, since);
  if (!checks) return failure(500, checks.error().message());
  std::string list = "[";
  for (const db::Check& c : *checks) {
    if (list.size() > 1) list += ',';
    list += "{\"checked_at\":";
    base::AppendJsonString(list, c.CheckedAt.Rfc3339());
    list += ",\"state\":";
    base::AppendJsonString(list, c.State);
    list += ",\"detail\":";
    base::AppendJsonString(list, c.Detail);
    list += ",\"latency_ms\":";
    list += c.LatencyMs ? std::to_string(*c.LatencyMs) : "null";
    list += '}';
  }
  list += ']';
  WriteJson(w, 200, JsonObject().Raw("checks", list).Bool("success", true).Text());
}

// GET /api/history: every service's last 24 hours as the landing page's bars show them, in one
// reply instead of one request per service: {"services":{"NAME":{"last":{"detail":D,"state":S},
// "slots":[[STATE,...],...48]},...},"slot_seconds":1800,"success":true}, the last slot ending now;
// services without results in the day are left out.
void Server::handleHistory(Response& w, const Request& r) {
  if (health == nullptr) return Error(w, "404 page not found", 404);
  auto failure = [&w](std::string_view error) {
    WriteJson(w, 500, JsonObject().String("error", error).Bool("success", false).Text());
  };
  if (auto prepared = health->Prepare(); !prepared) return failure(prepared.error().message());
  // A token with limits sees the days of its own services only, as in the list of services.
  std::set<std::string, std::less<>> visible;
  const bool limited = limitsOf(r).has_value();
  if (limited) {
    auto services = deployer->ListServices();
    if (!services) return failure(services.error().message());
    filterReadable(r, *services);
    for (const db::Service& s : *services) visible.insert(s.Name);
  }
  auto days = health::Monitor::DaysJson(
      *database, base::Time::Now(),
      limited ? std::function<bool(std::string_view)>(
                    [&visible](std::string_view name) { return visible.contains(name); })
              : nullptr);
  if (!days) return failure(days.error().message());
  // The keys in the order JsonObject writes them.
  std::string body;
  body.reserve(days->size() + 64);
  body += "{\"services\":";
  body += *days;
  body += fmt::format(",\"slot_seconds\":{},\"success\":true}}", health::Monitor::kSlotSeconds);
  WriteJson(w, 200, body);
}

int64_t countActiveServices(const std::vector<db::Service>& services) {
  return std::count_if(services.begin(), services.end(),
                       [](const db::Service& s) { return s.Status == db::kServiceActive; });
}

}  // namespace tunnelsmith::web
