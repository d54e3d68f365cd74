// POST /api/register: a remote caller has the server deploy a service. Deploying installs
// software in a container and publishes it on the internet, so the caller must present the
// configured token before the body is even read: the route admits a request on its header.
#include <fmt/format.h>

#include "internal/core/deploy.h"
#include "internal/db/records.h"
#include "internal/log/logger.h"
#include "internal/web/bearer.h"
#include "internal/web/json_reply.h"
#include "internal/web/register_request.h"
#include "internal/web/server.h"

namespace tunnelsmith::web {
namespace {

// The JSON failure object: {"error":"...","success":false}.
void WriteFailure(Response& w, int status, std::string_view error) {
  WriteJson(w, status, JsonObject().String("error", error).Bool("success", false).Text());
}

}  // namespace

bool Server::admitRegister(Response& w, const Request& r) {
  if (r.method != "POST") {
    Error(w, "Method not allowed", 405);
    return false;
  }
  if (token.empty()) {
    WriteFailure(w, 403, "registration is disabled: server.token is not set");
    return false;
  }
  if (!BearerTokenMatches(r.header.Get("Authorization"), token)) {
    w.header.Set("WWW-Authenticate", "Bearer");
    WriteFailure(w, 401, "unauthorized");
    return false;
  }
  return true;
}

void Server::handleRegister(Response& w, const Request& r) {
  auto request = DecodeRegisterRequest(r.body);
  if (!request) return Error(w, "Invalid request body", 400);
  if (request->ServiceName.empty() || request->ContainerName.empty() || request->Domain.empty() ||
      request->LocalPort == 0) {
    return Error(w, "Missing required fields", 400);
  }

  log::Printf("Received registration request: {} ({}:{} -> {})\n", request->ServiceName,
              request->ContainerName, request->LocalPort, request->Domain);
  auto service = deployer->Deploy({
      .ServiceName = request->ServiceName,
      .ContainerName = request->ContainerName,
      .Domain = request->Domain,
      .LocalPort = request->LocalPort,
  });
  if (!service) {
    log::Printf("Registration failed: {}\n", service.error().message());
    return WriteFailure(w, 500, service.error().message());
  }

  log::Printf("Registration successful: {} -> https://{} (port {})\n", request->ServiceName,
              service->Domain, service->RemotePort);
  std::string record;
  db::AppendJson(record, *service);
  WriteJson(w, 200,
            JsonObject()
                .String("message",
                        fmt::format("Service deployed successfully at https://{}", service->Domain))
                .Raw("service", std::move(record))
                .Bool("success", true)
                .Text());
}

}  // namespace tunnelsmith::web
