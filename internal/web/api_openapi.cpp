#include "internal/web/api_openapi.h"

#include <nlohmann/json.hpp>

#include "internal/base/version.h"
#include "internal/web/server.h"

namespace tunnelsmith::web {
namespace {

using Json = nlohmann::ordered_json;

const std::vector<ApiRoute>& Routes() {
  static const std::vector<ApiRoute> routes = {
      {"get", "/api/services", "read*", "List every service", "", "ServiceList", {401, 403}},
      {"post",
       "/api/services",
       "deploy",
       "Deploy a service",
       "DeployRequest",
       "Deployed",
       {400, 401, 403, 409, 413, 500},
       true},
      {"get",
       "/api/services/{name}",
       "read*",
       "One service with its health",
       "",
       "ServiceReply",
       {401, 403, 404}},
      {"patch",
       "/api/services/{name}",
       "change",
       "Change the domain and/or the local port",
       "ChangeRequest",
       "Changed",
       {400, 401, 403, 404, 409, 413, 500},
       true},
      {"delete",
       "/api/services/{name}",
       "delete",
       "Delete a service",
       "",
       "Deleted",
       {401, 403, 404, 500, 503},
       true},
      {"post",
       "/api/services/{name}/check",
       "check",
       "Check the service's health now",
       "",
       "CheckReply",
       {401, 403, 404, 500},
       true},
      {"get",
       "/api/services/{name}/checks",
       "read*",
       "The service's health results",
       "",
       "ChecksReply",
       {400, 401, 403, 404}},
      {"get",
       "/api/doctor",
       "check",
       "The doctor's findings, read-only",
       "",
       "Findings",
       {401, 403, 500}},
      {"post",
       "/api/doctor/fix",
       "admin",
       "Repair what the doctor finds",
       "",
       "Findings",
       {401, 403, 500},
       true},
      {"get",
       "/api/history",
       "read*",
       "Every service's last 24 hours in 48 half-hour slots",
       "",
       "History",
       {401, 403, 404, 500}},
      {"get",
       "/api/services/{name}/audit",
       "read",
       "The service's audit entries, newest first (at most 100)",
       "",
       "AuditReply",
       {401, 403, 404, 405, 500}},
      {"get",
       "/api/services/{name}/config",
       "read",
       "The service's frpc section (no secrets) and its routes, found and expected",
       "",
       "ConfigReply",
       {401, 403, 404, 405, 500}},
      {"get",
       "/api/containers",
       "deploy",
       "The containers the token may deploy into",
       "",
       "ContainerList",
       {401, 403, 404, 405, 500}},
      {"get",
       "/api/whoami",
       "any",
       "The presented token's name, scopes and limits",
       "",
       "WhoAmI",
       {401, 405}},
      {"get", "/api/tokens", "admin", "List the API tokens", "", "TokenList", {401, 403, 405, 500}},
      {"post",
       "/api/tokens",
       "admin",
       "Create a token; the reply holds its secret, once",
       "TokenRequest",
       "TokenCreated",
       {400, 401, 403, 405, 409, 413, 500},
       true},
      {"delete",
       "/api/tokens/{name}",
       "admin",
       "Revoke a token",
       "",
       "Revoked",
       {401, 403, 404, 405, 500},
       true},
      {"get", "/api/ports", "read*", "The port pool (first 100)", "", "PortList", {401, 403}},
      {"get", "/api/stats", "read*", "Counts of ports and services", "", "Stats", {401, 403}},
      {"post",
       "/api/register",
       "server.token",
       "Deploy a service (the register command)",
       "DeployRequest",
       "Deployed",
       {400, 401, 403, 405, 413, 500}},
      {"get",
       "/api/traefik",
       "server.traefik_token",
       "Traefik's dynamic configuration",
       "",
       "TraefikConfig",
       {403}},
      {"get", "/api/openapi.json", "", "This document", "", "OpenApi", {}},
  };
  return routes;
}

Json Ref(std::string_view schema) {
  return Json{{"$ref", "#/components/schemas/" + std::string(schema)}};
}

Json JsonContent(std::string_view schema) {
  return Json{{"application/json", Json{{"schema", Ref(schema)}}}};
}

std::string_view Reason(int status) {
  switch (status) {
    case 400:
      return "The request is malformed";
    case 401:
      return "No token, or an unknown, expired or revoked one";
    case 403:
      return "The token lacks the scope, or its limits exclude the service";
    case 404:
      return "No such service (or token), or the feature is not available";
    case 405:
      return "Method not allowed";
    case 409:
      return "The name or the domain is taken";
    case 413:
      return "Request body too large";
    case 503:
      return "The container cannot be reached; nothing was changed";
    default:
      return "The change failed and was undone";
  }
}

Json Object(std::initializer_list<std::pair<const char*, Json>> properties,
            std::vector<std::string> required = {}) {
  Json props = Json::object();
  for (const auto& [k, v] : properties) props[k] = v;
  Json o{{"type", "object"}, {"properties", props}};
  if (!required.empty()) o["required"] = required;
  return o;
}

Json Schemas() {
  const Json str{{"type", "string"}};
  const Json integer{{"type", "integer"}};
  const Json boolean{{"type", "boolean"}};
  const Json anyObject{{"type", "object"}};
  const Json service = Object({{"id", integer},
                               {"name", str},
                               {"container_name", str},
                               {"domain", str},
                               {"local_port", integer},
                               {"remote_port", integer},
                               {"status", str},
                               {"frpc_status", str},
                               {"last_check", str},
                               {"created_at", str},
                               {"updated_at", str}});
  const Json plan{{"type", "object"}, {"description", "What the write would do"}};
  Json s = Json::object();
  s["Error"] = Object({{"error", str}, {"success", boolean}}, {"error", "success"});
  s["Service"] = service;
  s["ServiceList"] = Object(
      {{"services", Json{{"type", "array"}, {"items", Ref("Service")}}}, {"total", integer}});
  s["ServiceReply"] =
      Object({{"service", Ref("Service")},
              {"health", Json{{"type", "object"},
                              {"nullable", true},
                              {"description", "The last check's state and time; null before one"}}},
              {"success", boolean}});
  const Json strings{{"type", "array"}, {"items", str}};
  s["AccessOptions"] = Object(
      {{"basic_auth", Object({{"users", strings}})},
       {"ip_allow", Object({{"ranges", strings}, {"depth", integer}})},
       {"forward_auth", Object({{"address", str},
                                {"trust_forward_header", boolean},
                                {"response_headers", strings}})},
       {"headers", Object({{"hsts_seconds", integer}})},
       {"rate_limit", Object({{"average", integer}, {"burst", integer}})}});
  s["AccessOptions"]["description"] =
      "What stands in front of the service, as Traefik middlewares; basic_auth users are "
      "USER:HASH (bcrypt, apr1 or SHA), never a clear password";
  s["DeployRequest"] = Object({{"service_name", str},
                               {"container_name", str},
                               {"domain", str},
                               {"local_port", integer},
                               {"dry_run", boolean},
                               {"access", Ref("AccessOptions")}},
                              {"service_name", "container_name", "domain", "local_port"});
  s["ChangeRequest"] =
      Object({{"domain", str}, {"local_port", integer}, {"access", Ref("AccessOptions")}});
  s["Deployed"] = Object({{"message", str},
                          {"service", Ref("Service")},
                          {"dry_run", boolean},
                          {"plan", plan},
                          {"success", boolean}});
  s["Changed"] = s["Deployed"];
  s["Deleted"] =
      Object({{"message", str}, {"dry_run", boolean}, {"plan", plan}, {"success", boolean}});
  s["CheckReply"] =
      Object({{"check", anyObject}, {"dry_run", boolean}, {"plan", plan}, {"success", boolean}});
  s["ChecksReply"] =
      Object({{"checks", Json{{"type", "array"}, {"items", anyObject}}}, {"success", boolean}});
  s["Findings"] = Object({{"findings", Json{{"type", "array"}, {"items", anyObject}}}});
  s["PortList"] =
      Object({{"ports", Json{{"type", "array"}, {"items", anyObject}}}, {"total", integer}});
  s["History"] = Object({{"services", anyObject}});
  s["Log"] = Object({{"id", integer},
                     {"service_id", integer},
                     {"action", str},
                     {"status", str},
                     {"message", str},
                     {"created_at", str}});
  s["AuditReply"] =
      Object({{"entries", Json{{"type", "array"}, {"items", Ref("Log")}}}, {"success", boolean}});
  s["Route"] = Object({{"name", str},
                       {"has_router", boolean},
                       {"rule", str},
                       {"service", str},
                       {"cert_resolver", str},
                       {"has_service", boolean},
                       {"urls", Json{{"type", "array"}, {"items", str}}},
                       {"middlewares", Json{{"type", "array"}, {"items", str}}}});
  const Json found{{"type", "object"}, {"nullable", true}, {"allOf", Json::array({Ref("Route")})}};
  s["ConfigReply"] = Object({{"access", Json{{"type", "object"},
                                             {"description",
                                              "The access options, as PATCH takes "
                                              "them (password hashes included)"}}},
                             {"frpc_section", str},
                             {"routes", Object({{"store", str},
                                                {"keeps_routes", boolean},
                                                {"found", found},
                                                {"expected", Ref("Route")}})},
                             {"success", boolean}});
  s["ContainerList"] = Object(
      {{"containers", Json{{"type", "array"}, {"items", Object({{"name", str}, {"state", str}})}}},
       {"success", boolean}});
  const Json nullableTime{{"type", "string"}, {"nullable", true}};
  s["Token"] = Object({{"name", str},
                       {"scopes", Json{{"type", "array"}, {"items", str}}},
                       {"services", str},
                       {"containers", str},
                       {"domains", str},
                       {"expires_at", nullableTime},
                       {"created_at", nullableTime},
                       {"last_used_at", nullableTime}});
  s["WhoAmI"] = Object({{"token", Ref("Token")}, {"protect_reads", boolean}, {"success", boolean}});
  s["TokenList"] = Object({{"tokens", Json{{"type", "array"}, {"items", Ref("Token")}}},
                           {"total", integer},
                           {"success", boolean}});
  s["TokenRequest"] = Object({{"name", str},
                              {"scopes", Json{{"type", "array"}, {"items", str}}},
                              {"services", str},
                              {"containers", str},
                              {"domains", str},
                              {"expires", Json{{"type", "string"}, {"example", "30d"}}}},
                             {"name", "scopes"});
  s["TokenCreated"] = Object({{"message", str},
                              {"secret", str},
                              {"token", Ref("Token")},
                              {"dry_run", boolean},
                              {"plan", plan},
                              {"success", boolean}});
  s["Revoked"] = s["Deleted"];
  s["Stats"] = anyObject;
  s["TraefikConfig"] = anyObject;
  s["OpenApi"] = anyObject;
  return s;
}

}  // namespace

std::span<const ApiRoute> ApiRoutes() { return Routes(); }

std::string OpenApiDocument() {
  Json paths = Json::object();
  for (const ApiRoute& route : Routes()) {
    std::string id(route.method);
    for (char c : route.path) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        id += c;
      } else if (c == '/' || c == '.') {
        id += '_';
      }
    }
    Json op{{"summary", std::string(route.summary)}, {"operationId", id}};
    std::string description;
    if (route.scope == "read*") {
      description = "Open unless server.protect_reads is on; then a token with the scope read.";
    } else if (route.scope == "server.token" || route.scope == "server.traefik_token") {
      description = "Needs the configured " + std::string(route.scope) + ".";
    } else if (route.scope == "any") {
      description = "Needs a token, of any scope.";
    } else if (route.scope == "admin" && route.path.starts_with("/api/tokens")) {
      description = "Needs a token with the scope admin and no limits (or server.token).";
    } else if (!route.scope.empty()) {
      description = "Needs a token with the scope " + std::string(route.scope) +
                    " (or admin, or server.token); the token's limits must admit the service.";
    }
    if (!description.empty()) op["description"] = description;
    op["x-scope"] = route.scope.empty() ? "none" : std::string(route.scope);
    if (!route.scope.empty() && route.scope != "server.traefik_token") {
      op["security"] = Json::array({Json{{"bearer", Json::array()}}});
    } else {
      op["security"] = Json::array();
    }
    Json parameters = Json::array();
    if (route.path.find("{name}") != std::string_view::npos) {
      parameters.push_back(
          Json{{"name", "name"},
               {"in", "path"},
               {"required", true},
               {"description",
                route.path.starts_with("/api/tokens") ? "The token's name" : "The service's name"},
               {"schema", Json{{"type", "string"}}}});
    }
    if (route.dryRun) {
      parameters.push_back(Json{{"name", "dry_run"},
                                {"in", "query"},
                                {"required", false},
                                {"description", "true: answer with the plan, change nothing"},
                                {"schema", Json{{"type", "boolean"}}}});
    }
    if (route.path == "/api/services/{name}/checks") {
      parameters.push_back(Json{{"name", "hours"},
                                {"in", "query"},
                                {"required", false},
                                {"schema", Json{{"type", "integer"}, {"minimum", 1}}}});
    }
    if (!parameters.empty()) op["parameters"] = parameters;
    if (!route.body.empty()) {
      op["requestBody"] = Json{{"required", true}, {"content", JsonContent(route.body)}};
    }
    Json responses = Json::object();
    responses["200"] = Json{{"description", "Done"}, {"content", JsonContent(route.reply)}};
    for (int status : route.errors) {
      // The HTTP layer's 413, and registration's 400 and 405, are plain text.
      const bool plain = status == 413 || (route.path == "/api/register" && status != 401 &&
                                           status != 403 && status != 500);
      responses[std::to_string(status)] =
          Json{{"description", std::string(Reason(status))},
               {"content", plain ? Json{{"text/plain", Json{{"schema", Json{{"type", "string"}}}}}}
                                 : JsonContent("Error")}};
    }
    op["responses"] = responses;
    paths[std::string(route.path)][std::string(route.method)] = op;
  }
  Json doc{{"openapi", "3.0.3"},
           {"info", Json{{"title", "tunnelsmith management API"},
                         {"version", std::string(base::Version())},
                         {"description",
                          "Deploys, changes and removes services published from Incus "
                          "containers; every write answers once the route is in place."}}},
           {"servers", Json::array({Json{{"url", "/"}}})},
           {"security", Json::array({Json{{"bearer", Json::array()}}})},
           {"paths", paths},
           {"components", Json{{"securitySchemes",
                                Json{{"bearer", Json{{"type", "http"}, {"scheme", "bearer"}}}}},
                               {"schemas", Schemas()}}}};
  return doc.dump();
}

std::string ApiRoutesMarkdown() {
  std::string out = "| route | scope | what | error statuses |\n|---|---|---|---|\n";
  for (const ApiRoute& route : Routes()) {
    std::string method(route.method);
    for (char& c : method) c = static_cast<char>(c - 'a' + 'A');
    std::string scope = route.scope == "read*" ? "`read` with `server.protect_reads`, else none"
                        : route.scope == "any" ? "a token of any scope"
                        : route.scope.empty()  ? "none"
                                               : "`" + std::string(route.scope) + "`";
    std::string errors;
    for (int status : route.errors) {
      if (!errors.empty()) errors += ", ";
      errors += std::to_string(status);
    }
    out += "| `" + method + " " + std::string(route.path) +
           (route.dryRun ? "[?dry_run=true]" : "") + "` | " + scope + " | " +
           std::string(route.summary) + " | " + (errors.empty() ? "-" : errors) + " |\n";
  }
  return out;
}

void Server::handleOpenApi(Response& w, const Request&) {
  static const std::string document = OpenApiDocument();
  WriteJson(w, 200, document);
}

}  // namespace tunnelsmith::web
