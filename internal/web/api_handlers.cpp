// The management API: one service read, deployed, changed, deleted or checked, and the doctor,
// each for a token whose scope and limits allow it. Every route decides on the request's header
// alone (method, token, scope, the limits against the service the path names) before any of its
// bounded body is read, and every write answers only once the route store shows the change.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json_text.h"
#include "internal/core/deploy.h"
#include "internal/core/doctor.h"
#include "internal/db/database.h"
#include "internal/db/service_protocols.h"
#include "internal/db/tokens.h"
#include "internal/health/monitor.h"
#include "internal/log/logger.h"
#include "internal/metrics/recorder.h"
#include "internal/web/api_access.h"
#include "internal/web/bearer.h"
#include "internal/web/client_address.h"
#include "internal/web/json_reply.h"
#include "internal/web/register_request.h"
#include "internal/web/routing.h"
#include "internal/web/server.h"
#include "internal/web/server_access.h"

namespace tunnelsmith::web {

namespace {

constexpr std::string_view kAuditAction = "api";

}  // namespace

void WriteFailure(Response& w, int status, std::string_view error) {
  if (status == 401) w.header.Set("WWW-Authenticate", "Bearer");
  WriteJson(w, status, JsonObject().String("error", error).Bool("success", false).Text());
}

int StatusOf(const base::Error& e) {
  switch (e.kind()) {
    case base::ErrorKind::kNotFound:
      return 404;
    case base::ErrorKind::kInvalid:
      return 400;
    case base::ErrorKind::kConflict:
      return 409;
    default:
      return 500;
  }
}

bool DryRun(const Request& r) {
  const std::string query = r.query.value_or("");
  for (std::string_view rest = query; !rest.empty();) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair == "dry_run=true" || pair == "dry_run=1") return true;
  }
  return false;
}

std::string JsonStrings(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const std::string& item : items) quoted.push_back(base::JsonString(item));
  return JsonArray(quoted);
}

std::string ServiceJson(const db::Service& s) {
  std::string out;
  db::AppendJson(out, s);
  return out;
}

bool Within(const db::Token& t, std::string_view name, std::string_view container,
            std::string_view domain, std::string& why) {
  if (!db::NameMatches(t.Services, name)) {
    why = fmt::format("token {} may not act on service {}", t.Name, name);
  } else if (!container.empty() && !db::NameMatches(t.Containers, container)) {
    why = fmt::format("token {} may not act on container {}", t.Name, container);
  } else if (!domain.empty() && !db::DomainMatches(t.Domains, domain)) {
    why = fmt::format("token {} may not act on domain {}", t.Name, domain);
  } else {
    return true;
  }
  return false;
}

Server::Access Server::authorize(const Request& r, std::string_view scope, bool record) {
  Access a;
  const std::optional<std::string> secret = BearerCredentials(r.header.Get("Authorization"));
  if (!secret) {
    a.status = 401;
    a.error = "unauthorized";
    return a;
  }
  const std::string client = ClientAddress(r.remote_addr).value_or(r.remote_addr);
  if (!token.empty() && BearerTokenMatches(r.header.Get("Authorization"), token)) {
    if (record) throttle->Succeeded(client);
    a.name = "server.token";
    return a;
  }
  auto found = db::FindTokenBySecret(*database, *secret, record);
  if (!found) {
    a.status = 500;
    a.error = found.error().message();
    return a;
  }
  std::string failure;
  if (!*found) {
    failure = "unknown token";
  } else if (db::TokenExpired(**found, base::Time::Now())) {
    failure = fmt::format("token {} has expired", (*found)->Name);
  }
  if (!failure.empty()) {
    a.status = 401;
    a.error = "unauthorized";
    if (record) {
      // The presented secret is never written anywhere; the address and the reason are.
      log::Printf("API: refused {} {} from {}: {}", r.method, r.path, client, failure);
      const std::chrono::milliseconds delay = throttle->Failed(client);
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
    }
    return a;
  }
  if (record) throttle->Succeeded(client);
  a.name = (*found)->Name;
  a.token = std::move(**found);
  if (!db::TokenHasScope(*a.token, scope)) {
    a.status = 403;
    a.error = fmt::format("token {} lacks the scope {}", a.name, scope);
  }
  return a;
}

void Server::audit(const Access& access, const Request& r, uint64_t serviceID, bool ok,
                   std::string_view what) {
  db::Log entry{.ServiceID = serviceID == 0 ? std::nullopt : std::optional<uint64_t>(serviceID),
                .Action = std::string(kAuditAction),
                .Status = std::string(ok ? db::kLogSuccess : db::kLogError),
                .Message = fmt::format("token {}: {} {}: {}", access.name, r.method, r.path, what)};
  (void)database->DB->Create(entry);
}

bool Server::admitRead(Response& w, const Request& r) {
  if (!protectReads) return true;
  const Access a = authorize(r, "read", true);
  if (!a.ok()) WriteFailure(w, a.status, a.error);
  return a.ok();
}

std::optional<db::Token> Server::limitsOf(const Request& r) {
  Access a = authorize(r, "read", false);
  // A token without "read" reaches a reading route only while the reads are open; its limits
  // still say which services are its own.
  if ((a.ok() || a.status == 403) && a.limited()) return std::move(a.token);
  return std::nullopt;
}

void Server::filterReadable(const Request& r, std::vector<db::Service>& services) {
  const std::optional<db::Token> limits = limitsOf(r);
  if (!limits) return;
  std::string why;
  std::erase_if(services, [&](const db::Service& s) {
    return !Within(*limits, s.Name, s.ContainerName, s.Domain, why);
  });
}

bool Server::admitServices(Response& w, const Request& r) {
  if (r.method != "POST") return admitRead(w, r);
  const Access a = authorize(r, "deploy", true);
  if (!a.ok()) WriteFailure(w, a.status, a.error);
  return a.ok();
}

bool Server::admitNamed(Response& w, const Request& r, std::string_view scope) {
  const Access a = authorize(r, scope, true);
  if (!a.ok()) {
    WriteFailure(w, a.status, a.error);
    return false;
  }
  const std::string name = PathSegment(r.path, 2);
  std::string why;
  // The name first: a token limited to other names learns nothing about which exist.
  if (a.token && !Within(*a.token, name, "", "", why)) {
    WriteFailure(w, 403, why);
    return false;
  }
  auto service = database->DB->First<db::Service>({.where = {"name = ?", {name}}});
  if (!service && service.error().IsNotFound()) {
    WriteFailure(w, 404, fmt::format("service not found: {}", name));
    return false;
  }
  if (!service) {
    WriteFailure(w, 500, service.error().message());
    return false;
  }
  if (a.token && !Within(*a.token, name, service->ContainerName, service->Domain, why)) {
    WriteFailure(w, 403, why);
    return false;
  }
  return true;
}

bool Server::admitService(Response& w, const Request& r) {
  if (r.method == "GET" || r.method == "HEAD") {
    if (!protectReads) return true;
    return admitNamed(w, r, "read");
  }
  if (r.method == "PATCH") return admitNamed(w, r, "change");
  if (r.method == "DELETE") return admitNamed(w, r, "delete");
  w.header.Set("Allow", "GET, PATCH, DELETE");
  WriteFailure(w, 405, "method not allowed");
  return false;
}

bool Server::admitServiceCheck(Response& w, const Request& r) {
  if (r.method != "POST") {
    w.header.Set("Allow", "POST");
    WriteFailure(w, 405, "method not allowed");
    return false;
  }
  return admitNamed(w, r, "check");
}

bool Server::admitDoctor(Response& w, const Request& r) {
  return admitUnlimited(w, r, "GET", "check");
}

bool Server::admitDoctorFix(Response& w, const Request& r) {
  return admitUnlimited(w, r, "POST", "admin");
}

bool Server::admitUnlimited(Response& w, const Request& r, std::string_view method,
                            std::string_view scope) {
  if (r.method != method && !(method == "GET" && r.method == "HEAD")) {
    w.header.Set("Allow", std::string(method));
    WriteFailure(w, 405, "method not allowed");
    return false;
  }
  const Access a = authorize(r, scope, true);
  if (!a.ok()) {
    WriteFailure(w, a.status, a.error);
    return false;
  }
  if (a.limited()) {
    WriteFailure(w, 403, fmt::format("token {} is limited to some services", a.name));
    return false;
  }
  return true;
}

// POST /api/services: the deployment of POST /api/register, for a token with "deploy" whose
// limits admit the body's service, container and domain.
void Server::handleApiDeploy(Response& w, const Request& r) {
  const Access a = authorize(r, "deploy", false);
  if (!a.ok()) return WriteFailure(w, a.status, a.error);
  auto request = DecodeRegisterRequest(r.body);
  if (!request) return WriteFailure(w, 400, "invalid request body: " + request.error().message());
  // A tcp or udp service is reached at its public port; a domain is only its label.
  const bool raw = request->Protocol == db::kProtocolTCP || request->Protocol == db::kProtocolUDP;
  if (request->ServiceName.empty() || request->ContainerName.empty() ||
      (request->Domain.empty() && !raw) || request->LocalPort == 0) {
    return WriteFailure(w, 400, "missing required fields");
  }
  std::string why;
  if (a.token &&
      !Within(*a.token, request->ServiceName, request->ContainerName, request->Domain, why)) {
    return WriteFailure(w, 403, why);
  }
  const core::DeployRequest req{
      .ServiceName = request->ServiceName,
      .ContainerName = request->ContainerName,
      .Domain = request->Domain,
      .LocalPort = request->LocalPort,
      .Protocol = {.Protocol = request->Protocol.empty() ? std::string(db::kProtocolHTTP)
                                                         : request->Protocol,
                   .ProxyProtocol = request->ProxyProtocol,
                   .TLSMode = request->TLSMode}};
  const db::ServiceProtocol protocol = db::Normalized(req.Protocol);
  if (request->DryRun || DryRun(r)) {
    auto plan = deployer->Plan(req);
    if (!plan) return WriteFailure(w, StatusOf(plan.error()), plan.error().message());
    WriteJson(w, 200,
              JsonObject()
                  .Bool("dry_run", true)
                  .Raw("plan", JsonObject()
                                   .Raw("commands", JsonStrings(plan->Commands))
                                   .String("frpc_ini", plan->FRPCIni)
                                   .Int("remote_port", plan->RemotePort)
                                   .String("traefik_entries", plan->TraefikEntries)
                                   .String("unit", plan->Unit)
                                   .Text())
                  .Bool("success", true)
                  .Text());
    return;
  }
  log::Printf("API: token {} deploys {} ({}:{} -> {})", a.name, req.ServiceName, req.ContainerName,
              req.LocalPort, req.Domain);
  const metrics::OperationScope counted(metrics, metrics::Recorder::Operation::kDeployment,
                                        w.status);
  auto service = deployer->Deploy(req);
  if (!service) {
    audit(a, r, 0, false, service.error().message());
    return WriteFailure(w, StatusOf(service.error()), service.error().message());
  }
  // The answer waits for the route to be in the store; a store that does not show it gets the
  // deployment undone rather than a success that is not true.
  if (auto routed = deployer->CheckRoute(service->Name, &*service); !routed) {
    (void)deployer->Delete(service->Name);
    const std::string error = "failed to update Traefik config: " + routed.error().message();
    audit(a, r, service->ID, false, error);
    return WriteFailure(w, 500, error);
  }
  const std::string address = core::PublicAddress(*service, protocol, deployer->FRPServerAddr());
  audit(a, r, service->ID, true, fmt::format("deployed at {}", address));
  JsonObject reply;
  if (!protocol.IsHTTP()) reply.String("address", address).String("protocol", protocol.Protocol);
  WriteJson(w, 200,
            reply.String("message", fmt::format("Service deployed successfully at {}", address))
                .Raw("service", ServiceJson(*service))
                .Bool("success", true)
                .Text());
}

// GET, PATCH and DELETE /api/services/{name}.
void Server::handleService(Response& w, const Request& r) {
  const std::string name = PathSegment(r.path, 2);
  if (r.method == "GET" || r.method == "HEAD") {
    auto service = database->DB->First<db::Service>({.where = {"name = ?", {name}}});
    if (!service) {
      return WriteFailure(w, StatusOf(service.error()),
                          service.error().IsNotFound() ? fmt::format("service not found: {}", name)
                                                       : service.error().message());
    }
    std::string health = "null";
    if (service->FRPCStatus.empty() == false || service->LastCheck) {
      health =
          JsonObject()
              .String("state", service->FRPCStatus)
              .Raw("last_check",
                   service->LastCheck ? base::JsonString(service->LastCheck->Rfc3339()) : "null")
              .Text();
    }
    WriteJson(w, 200,
              JsonObject()
                  .Raw("health", health)
                  .Raw("service", ServiceJson(*service))
                  .Bool("success", true)
                  .Text());
    return;
  }

  const std::string_view scope = r.method == "PATCH" ? "change" : "delete";
  const Access a = authorize(r, scope, false);
  if (!a.ok()) return WriteFailure(w, a.status, a.error);
  const bool dryRun = DryRun(r);

  if (r.method == "DELETE") {
    auto service = database->DB->First<db::Service>({.where = {"name = ?", {name}}});
    if (!service) {
      return WriteFailure(w, service.error().IsNotFound() ? 404 : 500,
                          service.error().IsNotFound() ? fmt::format("service not found: {}", name)
                                                       : service.error().message());
    }
    if (dryRun) {
      WriteJson(w, 200,
                JsonObject()
                    .Bool("dry_run", true)
                    .Raw("plan", JsonObject()
                                     .String("container", service->ContainerName)
                                     .Int("release_port", service->RemotePort)
                                     .String("remove_route", service->Name)
                                     .Text())
                    .Bool("success", true)
                    .Text());
      return;
    }
    // Refused rather than half done: frpc in a container that cannot be reached would go on
    // holding the public port that the deletion hands back to the pool.
    if (auto reachable = deployer->CheckReachable(service->ContainerName); !reachable) {
      const std::string error = "nothing was deleted: " + reachable.error().message();
      audit(a, r, service->ID, false, error);
      return WriteFailure(w, 503, error);
    }
    log::Printf("API: token {} deletes {}", a.name, name);
    const metrics::OperationScope counted(metrics, metrics::Recorder::Operation::kDeletion,
                                          w.status);
    if (auto deleted = deployer->Delete(name); !deleted) {
      audit(a, r, service->ID, false, deleted.error().message());
      return WriteFailure(w, StatusOf(deleted.error()), deleted.error().message());
    }
    if (auto unrouted = deployer->CheckRoute(name, nullptr); !unrouted) {
      const std::string error = "failed to remove Traefik config: " + unrouted.error().message();
      audit(a, r, service->ID, false, error);
      return WriteFailure(w, 500, error);
    }
    audit(a, r, service->ID, true, "deleted");
    WriteJson(w, 200,
              JsonObject()
                  .String("message", fmt::format("Service '{}' deleted successfully", name))
                  .Bool("success", true)
                  .Text());
    return;
  }

  // PATCH: {"domain": "...", "local_port": N, "access": {...}}, any of them.
  core::ChangeRequest change{.ServiceName = name};
  try {
    const nlohmann::json body = nlohmann::json::parse(r.body);
    if (!body.is_object()) return WriteFailure(w, 400, "invalid request body: want an object");
    if (auto d = body.find("domain"); d != body.end() && !d->is_null()) {
      if (!d->is_string()) return WriteFailure(w, 400, "\"domain\" must be a string");
      change.Domain = d->get<std::string>();
    }
    if (auto p = body.find("local_port"); p != body.end() && !p->is_null()) {
      if (!p->is_number_integer()) return WriteFailure(w, 400, "\"local_port\" must be an integer");
      change.LocalPort = p->get<int64_t>();
    }
    if (auto o = body.find("access"); o != body.end() && !o->is_null()) {
      if (!o->is_object()) return WriteFailure(w, 400, "\"access\" must be an object");
      auto access = routes::ParseAccessOptions(o->dump());
      if (!access) return WriteFailure(w, 400, access.error().message());
      change.Access = std::move(*access);
    }
  } catch (const nlohmann::json::exception&) {
    return WriteFailure(w, 400, "invalid request body: not JSON");
  }
  if (!change.Domain && !change.LocalPort && !change.Access) {
    return WriteFailure(w, 400,
                        "nothing to change: give \"domain\", \"local_port\" and/or \"access\"");
  }
  auto current = database->DB->First<db::Service>({.where = {"name = ?", {name}}});
  if (!current) {
    return WriteFailure(w, current.error().IsNotFound() ? 404 : 500,
                        current.error().IsNotFound() ? fmt::format("service not found: {}", name)
                                                     : current.error().message());
  }
  std::string why;
  if (a.token && change.Domain &&
      !Within(*a.token, name, current->ContainerName, *change.Domain, why)) {
    return WriteFailure(w, 403, why);
  }
  if (dryRun) {
    auto plan = deployer->PlanChange(change);
    if (!plan) return WriteFailure(w, StatusOf(plan.error()), plan.error().message());
    WriteJson(w, 200,
              JsonObject()
                  .Bool("dry_run", true)
                  .Raw("plan", JsonObject()
                                   .Raw("before", ServiceJson(plan->Before))
                                   .Raw("after", ServiceJson(plan->After))
                                   .Raw("commands", JsonStrings(plan->Commands))
                                   .String("frpc_ini", plan->FRPCIni)
                                   .String("traefik_entries", plan->TraefikEntries)
                                   .Text())
                  .Bool("success", true)
                  .Text());
    return;
  }
  log::Printf("API: token {} changes {}", a.name, name);
  auto changed = deployer->Change(change);
  if (!changed) {
    audit(a, r, current->ID, false, changed.error().message());
    return WriteFailure(w, StatusOf(changed.error()), changed.error().message());
  }
  audit(a, r, changed->ID, true,
        fmt::format("domain {}, local port {}", changed->Domain, changed->LocalPort));
  WriteJson(w, 200,
            JsonObject()
                .String("message", fmt::format("Service '{}' changed", name))
                .Raw("service", ServiceJson(*changed))
                .Bool("success", true)
                .Text());
}

// POST /api/services/{name}/check: one health check of the service now.
void Server::handleServiceCheck(Response& w, const Request& r) {
  const Access a = authorize(r, "check", false);
  if (!a.ok()) return WriteFailure(w, a.status, a.error);
  if (health == nullptr) return WriteFailure(w, 404, "health checks are not available");
  const std::string name = PathSegment(r.path, 2);
  if (DryRun(r)) {
    WriteJson(w, 200,
              JsonObject()
                  .Bool("dry_run", true)
                  .Raw("plan", JsonObject().String("check", name).Text())
                  .Bool("success", true)
                  .Text());
    return;
  }
  auto services = health->Select({name});
  if (!services) return WriteFailure(w, StatusOf(services.error()), services.error().message());
  auto results = health->Run(*services);
  if (!results) return WriteFailure(w, 500, results.error().message());
  if (results->empty()) return WriteFailure(w, 503, "the check was stopped");
  const health::Result& result = results->front();
  WriteJson(
      w, 200,
      JsonObject()
          .Raw("check",
               JsonObject()
                   .String("checked_at", result.checkedAt.Rfc3339())
                   .String("detail", result.detail)
                   .Raw("latency_ms", result.latencyMs ? std::to_string(*result.latencyMs) : "null")
                   .String("state", result.state)
                   .Text())
          .Bool("success", true)
          .Text());
}

void Server::handleDoctor(Response& w, const Request&) {
  if (doctor == nullptr) return WriteFailure(w, 404, "the doctor is not available");
  auto findings = doctor->Examine();
  if (!findings) return WriteFailure(w, 500, findings.error().message());
  std::string json = core::FindingsJson(*findings);
  while (!json.empty() && json.back() == '\n') json.pop_back();
  WriteJson(w, 200, json);
}

void Server::handleDoctorFix(Response& w, const Request& r) {
  const Access a = authorize(r, "admin", false);
  if (!a.ok()) return WriteFailure(w, a.status, a.error);
  if (doctor == nullptr) return WriteFailure(w, 404, "the doctor is not available");
  auto findings = doctor->Examine();
  if (!findings) return WriteFailure(w, 500, findings.error().message());
  if (!DryRun(r)) {
    log::Printf("API: token {} repairs {} findings", a.name, findings->size());
    const metrics::OperationScope counted(metrics, metrics::Recorder::Operation::kRepair,
                                          w.status);
    doctor->Repair(*findings);
    audit(a, r, 0, true, fmt::format("{} findings examined", findings->size()));
  }
  std::string json = core::FindingsJson(*findings);
  while (!json.empty() && json.back() == '\n') json.pop_back();
  WriteJson(w, 200, json);
}

}  // namespace tunnelsmith::web
