// GET /api/traefik: the dynamic configuration that Traefik's HTTP provider polls. It names every
// domain and backend, so it answers only a caller with server.traefik_token, or, while that is
// empty, only callers on this host.
#include "internal/core/deploy.h"
#include "internal/db/change_counter.h"
#include "internal/db/database.h"
#include "internal/db/service_protocols.h"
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

  // Nothing committed since the last reply (the counter is the same before and after it was
  // built): the same reply, without reading and writing every service again.
  const std::optional<uint32_t> before = db::ChangeCounter(*database->DB);
  std::shared_ptr<const TraefikReply> reply;
  {
    std::lock_guard lock(traefikMutex);
    if (before && lastTraefik && lastTraefik->counter == *before) reply = lastTraefik;
  }
  if (!reply) {
    auto services = deployer->ListServices();
    if (!services) return Error(w, services.error().message(), 500);
    auto access = core::StoredAccess(*database->DB);
    if (!access) return Error(w, access.error().message(), 500);
    auto protocols = db::ServiceProtocols(*database->DB);
    if (!protocols) return Error(w, protocols.error().message(), 500);
    std::string body =
        TraefikConfigJson(std::move(*services), deployer->Routes(), *access, *protocols);
    std::string tag = EntityTag(body);
    reply = std::make_shared<const TraefikReply>(TraefikReply{
        .counter = before.value_or(0), .tag = std::move(tag), .body = std::move(body)});
    if (before && db::ChangeCounter(*database->DB) == before) {
      std::lock_guard lock(traefikMutex);
      lastTraefik = reply;
    }
  }
  w.header.Set("ETag", reply->tag);
  if (NoneMatchNames(r.header.Get("If-None-Match"), reply->tag)) {
    w.status = 304;
    return;
  }
  WriteJson(w, 200, reply->body);
}
}  // namespace tunnelsmith::web
