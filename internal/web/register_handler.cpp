// POST /api/register: a remote caller has the server deploy a service. Deploying installs
// software in a container and publishes it on the internet, so the caller must present the
// configured token before the body is even read: the route admits a request on its header.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "internal/base/json_text.h"
#include "internal/core/deploy.h"
#include "internal/db/records.h"
#include "internal/db/service_protocols.h"
#include "internal/log/logger.h"
#include "internal/metrics/recorder.h"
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
  // A tcp or udp service is reached at its public port; a domain is only its label.
  const bool raw = request->Protocol == db::kProtocolTCP || request->Protocol == db::kProtocolUDP;
  if (request->ServiceName.empty() || request->ContainerName.empty() ||
      (request->Domain.empty() && !raw) || request->LocalPort == 0) {
    return Error(w, "Missing required fields", 400);
  }
  auto access = routes::ParseAccessOptions(request->Access);
  if (!access) return WriteFailure(w, 400, access.error().message());
  const core::DeployRequest deployRequest{
      .ServiceName = request->ServiceName,
      .ContainerName = request->ContainerName,
      .Domain = request->Domain,
      .LocalPort = request->LocalPort,
      .Protocol = {.Protocol = request->Protocol.empty() ? std::string(db::kProtocolHTTP)
                                                         : request->Protocol,
                   .ProxyProtocol = request->ProxyProtocol,
                   .TLSMode = request->TLSMode},
      .Access = *access,
  };
  const db::ServiceProtocol protocol = db::Normalized(deployRequest.Protocol);

  if (request->DryRun) {
    auto plan = deployer->Plan(deployRequest);
    // The status the real request would get: a refused deployment is a 500 there too.
    if (!plan) return WriteFailure(w, 500, plan.error().message());
    std::vector<std::string> commands;
    for (const std::string& command : plan->Commands) {
      std::string text;
      base::AppendJsonString(text, command);
      commands.push_back(std::move(text));
    }
    WriteJson(w, 200,
              JsonObject()
                  .Bool("dry_run", true)
                  .String("message", "Dry run: nothing was deployed")
                  .Raw("plan", JsonObject()
                                   .Raw("commands", JsonArray(commands))
                                   .String("frpc_ini", plan->FRPCIni)
                                   .Int("remote_port", plan->RemotePort)
                                   .String("traefik_entries", plan->TraefikEntries)
                                   .String("unit", plan->Unit)
                                   .Text())
                  .Bool("success", true)
                  .Text());
    return;
  }

  log::Printf("Received registration request: {} ({}:{} -> {})\n", request->ServiceName,
              request->ContainerName, request->LocalPort, request->Domain);
  const metrics::OperationScope counted(metrics, metrics::Recorder::Operation::kRegistration,
                                        w.status);
  auto service = deployer->Deploy(deployRequest);
  if (!service) {
    log::Printf("Registration failed: {}\n", service.error().message());
    return WriteFailure(w, 500, service.error().message());
  }

  const std::string address = core::PublicAddress(*service, protocol, deployer->FRPServerAddr());
  log::Printf("Registration successful: {} -> {} (port {})\n", request->ServiceName, address,
              service->RemotePort);
  std::string record;
  db::AppendJson(record, *service);
  JsonObject reply;
  // Where a service that is not HTTP is reached, and how: keys of their own, so that an HTTP
  // service's reply is what it always was.
  if (!protocol.IsHTTP()) reply.String("address", address);
  reply.String("message", fmt::format("Service deployed successfully at {}", address));
  if (!protocol.IsHTTP()) reply.String("protocol", protocol.Protocol);
  WriteJson(w, 200, reply.Raw("service", std::move(record)).Bool("success", true).Text());
}

}  // namespace tunnelsmith::web
