// The API's view of its own tokens: who the presented token is (any valid token may ask), and
// for an admin token without limits the list, the making (the secret answered once) and the
// revocation of tokens. A limited admin token may not make tokens: it could make one without
// its limits.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json_text.h"
#include "internal/db/tokens.h"
#include "internal/log/logger.h"
#include "internal/web/json_reply.h"
#include "internal/web/routing.h"
#include "internal/web/server.h"
#include "internal/web/server_access.h"

namespace tunnelsmith::web {
namespace {

// The configured server.token as GET /api/whoami shows it: every scope, no limits.
std::string ServerTokenJson() {
  return JsonObject()
      .String("containers", "")
      .String("domains", "")
      .Raw("expires_at", "null")
      .String("name", "server.token")
      .Raw("scopes", "[\"admin\"]")
      .String("services", "")
      .Text();
}

// A token's description from a POST /api/tokens body: {"name", "scopes": [...], "services",
// "containers", "domains", "expires": "30d"}, all but name and scopes optional.
base::Result<db::TokenSpec> DecodeTokenSpec(std::string_view body) {
  auto invalid = [](std::string message) {
    return std::unexpected(base::Error(std::move(message), base::ErrorKind::kInvalid));
  };
  db::TokenSpec spec;
  try {
    const nlohmann::json j = nlohmann::json::parse(body);
    if (!j.is_object()) return invalid("invalid request body: want an object");
    auto text = [&j](const char* key, std::string& out) -> bool {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    const std::pair<const char*, std::string*> fields[] = {{"name", &spec.Name},
                                                           {"services", &spec.Services},
                                                           {"containers", &spec.Containers},
                                                           {"domains", &spec.Domains}};
    for (const auto& [key, field] : fields) {
      if (!text(key, *field)) return invalid(fmt::format("\"{}\" must be a string", key));
    }
    if (auto s = j.find("scopes"); s != j.end() && !s->is_null()) {
      if (!s->is_array()) return invalid("\"scopes\" must be a list of texts");
      for (const nlohmann::json& scope : *s) {
        if (!scope.is_string()) return invalid("\"scopes\" must be a list of texts");
        spec.Scopes.push_back(scope.get<std::string>());
      }
    }
    std::string expires;
    if (!text("expires", expires)) return invalid("\"expires\" must be a string");
    if (!expires.empty()) {
      auto seconds = db::ParseDuration(expires);
      if (!seconds) return std::unexpected(seconds.error());
      const base::Time now = base::Time::Now();
      spec.ExpiresAt = base::Time::FromUnix(now.UnixSeconds() + *seconds);
    }
  } catch (const nlohmann::json::exception&) {
    return invalid("invalid request body: not JSON");
  }
  if (auto valid = db::ValidateTokenSpec(spec); !valid) return std::unexpected(valid.error());
  return spec;
}

}  // namespace

// GET /api/whoami: the presented token's name, scopes and limits, never its secret.
void Server::handleWhoAmI(Response& w, const Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.header.Set("Allow", "GET");
    return WriteFailure(w, 405, "method not allowed");
  }
  // The scope asked for is beside the point: any valid token may say who it is.
  const Access a = authorize(r, "read", true);
  if (a.status == 401 || a.status == 500) return WriteFailure(w, a.status, a.error);
  WriteJson(w, 200,
            JsonObject()
                .Bool("protect_reads", protectReads)
                .Bool("success", true)
                .Raw("token", a.token ? db::TokenJson(*a.token) : ServerTokenJson())
                .Text());
}

bool Server::admitTokens(Response& w, const Request& r) {
  if (r.method != "GET" && r.method != "HEAD" && r.method != "POST") {
    w.header.Set("Allow", "GET, POST");
    WriteFailure(w, 405, "method not allowed");
    return false;
  }
  return admitUnlimited(w, r, r.method == "POST" ? "POST" : "GET", "admin");
}

bool Server::admitToken(Response& w, const Request& r) {
  return admitUnlimited(w, r, "DELETE", "admin");
}

// GET /api/tokens lists them; POST /api/tokens makes one and answers its secret, once.
void Server::handleTokens(Response& w, const Request& r) {
  const Access a = authorize(r, "admin", false);
  if (!a.ok()) return WriteFailure(w, a.status, a.error);
  if (r.method != "POST") {
    auto tokens = db::ListTokens(*database);
    if (!tokens) return WriteFailure(w, 500, tokens.error().message());
    std::vector<std::string> items;
    for (const db::Token& t : *tokens) items.push_back(db::TokenJson(t));
    WriteJson(w, 200,
              JsonObject()
                  .Bool("success", true)
                  .Raw("tokens", JsonArray(items))
                  .Int("total", static_cast<int64_t>(items.size()))
                  .Text());
    return;
  }
  auto spec = DecodeTokenSpec(r.body);
  if (!spec) return WriteFailure(w, StatusOf(spec.error()), spec.error().message());
  db::Token shown{.Name = spec->Name,
                  .Services = spec->Services,
                  .Containers = spec->Containers,
                  .Domains = spec->Domains,
                  .ExpiresAt = spec->ExpiresAt};
  for (const std::string& scope : spec->Scopes) {
    if (!shown.Scopes.empty()) shown.Scopes += ',';
    shown.Scopes += scope;
  }
  if (DryRun(r)) {
    auto tokens = db::ListTokens(*database);
    if (!tokens) return WriteFailure(w, 500, tokens.error().message());
    for (const db::Token& t : *tokens) {
      if (t.Name == spec->Name) {
        return WriteFailure(w, 409, fmt::format("token {} already exists", spec->Name));
      }
    }
    shown.CreatedAt = base::Time::Now();
    WriteJson(w, 200,
              JsonObject()
                  .Bool("dry_run", true)
                  .Raw("plan", JsonObject().Raw("create", db::TokenJson(shown)).Text())
                  .Bool("success", true)
                  .Text());
    return;
  }
  auto secret = db::CreateToken(*database, *spec);
  if (!secret) {
    audit(a, r, 0, false, secret.error().message());
    return WriteFailure(w, StatusOf(secret.error()), secret.error().message());
  }
  log::Printf("API: token {} creates token {}", a.name, spec->Name);
  audit(a, r, 0, true, fmt::format("created token {}", spec->Name));
  // Shown once; nothing between here and the caller may keep it.
  w.header.Set("Cache-Control", "no-store");
  auto tokens = db::ListTokens(*database);
  std::string made = db::TokenJson(shown);
  if (tokens) {
    for (const db::Token& t : *tokens) {
      if (t.Name == spec->Name) made = db::TokenJson(t);
    }
  }
  WriteJson(w, 200,
            JsonObject()
                .String("message", fmt::format("Token '{}' created", spec->Name))
                .String("secret", *secret)
                .Bool("success", true)
                .Raw("token", made)
                .Text());
}

// DELETE /api/tokens/{name}: revokes it; with dry_run, says which token would go.
void Server::handleToken(Response& w, const Request& r) {
  const Access a = authorize(r, "admin", false);
  if (!a.ok()) return WriteFailure(w, a.status, a.error);
  const std::string name = PathSegment(r.path, 2);
  auto tokens = db::ListTokens(*database);
  if (!tokens) return WriteFailure(w, 500, tokens.error().message());
  const db::Token* found = nullptr;
  for (const db::Token& t : *tokens) {
    if (t.Name == name) found = &t;
  }
  if (found == nullptr) return WriteFailure(w, 404, fmt::format("token {} not found", name));
  if (DryRun(r)) {
    WriteJson(w, 200,
              JsonObject()
                  .Bool("dry_run", true)
                  .Raw("plan", JsonObject().Raw("revoke", db::TokenJson(*found)).Text())
                  .Bool("success", true)
                  .Text());
    return;
  }
  if (auto revoked = db::RevokeToken(*database, name); !revoked) {
    audit(a, r, 0, false, revoked.error().message());
    return WriteFailure(w, StatusOf(revoked.error()), revoked.error().message());
  }
  log::Printf("API: token {} revokes token {}", a.name, name);
  audit(a, r, 0, true, fmt::format("revoked token {}", name));
  WriteJson(w, 200,
            JsonObject()
                .String("message", fmt::format("Token '{}' revoked", name))
                .Bool("success", true)
                .Text());
}

}  // namespace tunnelsmith::web
