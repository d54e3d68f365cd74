// GET /api/traefik: the dynamic configuration that Traefik's HTTP provider polls. It names every
// domain and backend, so it answers only a caller with server.traefik_token, or, while that is
// empty, only callers on this host.
#include "internal/core/deploy.h"
#include "internal/web/bearer.h"
#include "internal/web/json_reply.h"
#include "internal/web/server.h"
#include "internal/web/traefik_config.h"

namespace tunnelsmith::web {
namespace {

void WriteFailure(Response& w, int status, std::string_view error) {
  WriteJson(w, status, JsonObject().String("error", error).Bool("success", false).Text());
}

}  // namespace

void Server::handleTraefik(Response& w, const Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return Error(w, "Method not allowed", 405);
  if (traefikToken.empty()) {
    if (!IsLoopbackClient(r.remote_addr)) {
      return WriteFailure(w, 403,
                          "forbidden: without server.traefik_token only this host may read the "
                          "Traefik configuration");
    }
  } else if (!BearerTokenMatches(r.header.Get("Authorization"), traefikToken)) {
    w.header.Set("WWW-Authenticate", "Bearer");
    return WriteFailure(w, 401, "unauthorized");
  }

  auto services = deployer->ListServices();
  if (!services) return Error(w, services.error().message(), 500);
  std::string body = TraefikConfigJson(std::move(*services), deployer->Routes());
  const std::string tag = EntityTag(body);
  w.header.Set("ETag", tag);
  if (NoneMatchNames(r.header.Get("If-None-Match"), tag)) {
    w.status = 304;
    return;
  }
  WriteJson(w, 200, body);
}

}  // namespace tunnelsmith::web
