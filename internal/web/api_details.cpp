// What the console shows beside the list: the containers a token may deploy into, and one
// service's audit entries and published configuration (frpc section, routes). Each route decides
// on the header alone, as the others do.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/json_text.h"
#include "internal/core/deploy.h"
#include "internal/db/database.h"
#include "internal/db/tokens.h"
#include "internal/incus/executor.h"
#include "internal/routes/access_options.h"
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
  std::vector<std::string> middlewares;
  for (const std::string& m : e.Middlewares) middlewares.push_back(base::JsonString(m));
  return JsonObject()
      .String("cert_resolver", e.CertResolver)
      .Bool("has_router", e.HasRouter)
      .Bool("has_service", e.HasService)
      .Raw("middlewares", JsonArray(middlewares))
      .String("name", e.Name)
      .String("rule", e.Rule)
      .String("service", e.Service)
      .Raw("urls", JsonArray(urls))
      .Text();
}

// The access options as PATCH takes them, but for the password hashes of basic_auth, which a
// reader never needs: "alice:********".
std::string MaskedAccessJson(const routes::AccessOptions& access) {
  nlohmann::json j = nlohmann::json::parse(routes::AccessOptionsJson(access), nullptr, false);
  if (j.is_discarded()) return "{}";
  if (auto auth = j.find("basic_auth"); auth != j.end() && auth->contains("users")) {
    for (nlohmann::json& user : (*auth)["users"]) {
      if (!user.is_string()) continue;
      const std::string text = user.get<std::string>();
      user = text.substr(0, text.find(':')) + ":********";
    }
  }
  // Escaped as every reply is: these characters can stand only inside strings here.
  std::string out;
  for (const char c : j.dump()) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  for (const auto& [raw, escaped] :
       {std::pair<std::string_view, std::string_view>{"\xe2\x80\xa8", "\\u2028"},
        {"\xe2\x80\xa9", "\\u2029"}}) {
    for (size_t at = out.find(raw); at != std::string::npos; at = out.find(raw, at)) {
      out.replace(at, raw.size(), escaped);
    }
  }
  return out;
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
                .Raw("access", MaskedAccessJson(view->Access))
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
