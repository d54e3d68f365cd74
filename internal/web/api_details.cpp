// What the console shows beside the list: the containers a token may deploy into, and one
// service's audit entries and published configuration (frpc section, routes). Each route decides
// on the header alone, as the others do.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "internal/base/json_text.h"
#include "internal/core/deploy.h"
#include "internal/db/database.h"
#include "internal/db/tokens.h"
#include "internal/incus/executor.h"
#include "internal/web/json_reply.h"
#include "internal/web/routing.h"
#include "internal/web/server.h"
#include "internal/web/server_access.h"

namespace tunnelsmith::web {
namespace {

// How many audit entries GET /api/services/{name}/audit answers, newest first.
constexpr int64_t kAuditEntries = 100;

std::string RouteJson(const routes::RouteEntry& e) {
  std::vector<std::string> urls;
  for (const std::string& url : e.URLs) urls.push_back(base::JsonString(url));
  return JsonObject()
      .String("cert_resolver", e.CertResolver)
      .Bool("has_router", e.HasRouter)
      .Bool("has_service", e.HasService)
      .String("name", e.Name)
      .String("rule", e.Rule)
      .String("service", e.Service)
      .Raw("urls", JsonArray(urls))
      .Text();
}

}  // namespace

bool Server::admitContainers(Response& w, const Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.header.Set("Allow", "GET");
    WriteFailure(w, 405, "method not allowed");
    return false;
  }
  const Access a = authorize(r, "deploy", true);
  if (!a.ok()) WriteFailure(w, a.status, a.error);
  return a.ok();
}

// GET /api/containers: the containers a deploy token may publish into: those Incus lists (the
// client's default project) that its container limit admits.
void Server::handleContainers(Response& w, const Request& r) {
  const Access a = authorize(r, "deploy", false);
  if (!a.ok()) return WriteFailure(w, a.status, a.error);
  if (executor == nullptr) return WriteFailure(w, 404, "the container list is not available");
  auto containers = executor->ListContainers();
  if (!containers) return WriteFailure(w, 500, containers.error().message());
  std::vector<std::string> items;
  for (const incus::ContainerInfo& c : *containers) {
    if (a.token && !db::NameMatches(a.token->Containers, c.Name)) continue;
    items.push_back(JsonObject().String("name", c.Name).String("state", c.State).Text());
  }
  WriteJson(w, 200, JsonObject().Raw("containers", JsonArray(items)).Bool("success", true).Text());
}

bool Server::admitDetails(Response& w, const Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.header.Set("Allow", "GET");
    WriteFailure(w, 405, "method not allowed");
    return false;
  }
  // Always a token: the routes name the host's address, which GET /api/traefik keeps to itself.
  return admitNamed(w, r, "read");
}

// GET /api/services/{name}/audit: the service's audit entries, newest first.
void Server::handleServiceAudit(Response& w, const Request& r) {
  const std::string name = PathSegment(r.path, 2);
  auto service = database->DB->First<db::Service>({.where = {"name = ?", {name}}});
  if (!service) return WriteFailure(w, StatusOf(service.error()), service.error().message());
  auto entries = database->DB->Find<db::Log>(
      {.where = {"service_id = ?", {service->ID}}, .order = "id DESC", .limit = kAuditEntries});
  if (!entries) return WriteFailure(w, 500, entries.error().message());
  std::vector<std::string> items;
  for (const db::Log& entry : *entries) items.push_back(db::ToJson(entry));
  WriteJson(w, 200, JsonObject().Raw("entries", JsonArray(items)).Bool("success", true).Text());
}

// GET /api/services/{name}/config: the frpc section and the routes of one service.
void Server::handleServiceConfig(Response& w, const Request& r) {
  const std::string name = PathSegment(r.path, 2);
  auto service = database->DB->First<db::Service>({.where = {"name = ?", {name}}});
  if (!service) return WriteFailure(w, StatusOf(service.error()), service.error().message());
  auto view = deployer->Describe(*service);
  if (!view) return WriteFailure(w, 500, view.error().message());
  WriteJson(w, 200,
            JsonObject()
                .String("frpc_section", view->FRPCSection)
                .Raw("routes", JsonObject()
                                   .Raw("expected", RouteJson(view->Expected))
                                   .Bool("keeps_routes", view->KeepsRoutes)
                                   .Raw("found", view->Route ? RouteJson(*view->Route) : "null")
                                   .String("store", view->RouteStore)
                                   .Text())
                .Bool("success", true)
                .Text());
}

}  // namespace tunnelsmith::web
