// register: the client of the registration endpoint, run on another machine.
#include <cstdlib>
#include <string>

#include "cmd/access_options.h"
#include "cmd/commands.h"
#include "cmd/service_details.h"
#include "internal/base/output.h"
#include "internal/db/service_protocols.h"
#include "internal/log/logger.h"
#include "internal/web/register_client.h"
#include "internal/web/register_request.h"

namespace tunnelsmith::cmd {
namespace {

// The token from --token, else from the environment; empty when neither gives one.
std::string RegistrationToken(const cli::Invocation& invocation) {
  std::string token = invocation.GetString("token");
  if (token.empty()) {
    if (const char* fromEnvironment = std::getenv("TUNNELSMITH_TOKEN")) token = fromEnvironment;
  }
  return token;
}

// A control character would end the Authorization header early and start a line of its own.
bool UsableInHeader(const std::string& token) {
  for (const char c : token) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void Register(const cli::Invocation& invocation) {
  const std::string& serviceName = invocation.args()[0];
  const std::string server = invocation.GetString("server");
  const std::string token = RegistrationToken(invocation);
  if (!UsableInHeader(token)) log::Fatal("Invalid token: it contains a control character");

  const std::string protocol = invocation.GetString("protocol");
  std::string access;
  if (invocation.Changed("access")) {
    auto read = ReadAccessFile(invocation.GetString("access"));
    if (!read) log::Fatalf("Registration failed: {}", read.error().message());
    if (!read->Empty()) access = routes::AccessOptionsJson(*read);
  }
  const std::string body = web::EncodeRegisterRequest({
      .ServiceName = serviceName,
      .ContainerName = invocation.GetString("container"),
      .Domain = invocation.GetString("domain"),
      .LocalPort = invocation.GetInt("port"),
      .DryRun = invocation.GetBool("dry-run"),
      .Protocol = protocol,
      .ProxyProtocol = invocation.GetString("proxy"),
      .TLSMode = invocation.GetString("tls-mode"),
      .Access = std::move(access),
  });
  base::Print("Registering service '{}' to {}...\n", serviceName, server);

  const auto replyBody = web::SendRegistration(server, body, token);
  if (!replyBody) {
    if (replyBody.error().kind() == base::ErrorKind::kInvalid) {
      log::Fatalf("Failed to read response: {}", replyBody.error().message());
    }
    log::Fatalf("Failed to connect to server: {}", replyBody.error().message());
  }
  const auto reply = web::ReadRegistrationReply(*replyBody);
  if (!reply) log::Fatalf("Failed to parse response: {}", reply.error().message());
  if (!reply->Success) log::Fatalf("Registration failed: {}", reply->Error);
  if (invocation.GetBool("dry-run")) {
    auto plan = web::ReadPlanReply(*replyBody);
    if (!plan) log::Fatalf("Failed to parse response: {}", plan.error().message());
    plan->Request = {.ServiceName = serviceName,
                     .ContainerName = invocation.GetString("container"),
                     .Domain = invocation.GetString("domain"),
                     .LocalPort = invocation.GetInt("port")};
    base::WriteStdout(PlanText(*plan));
    return;
  }

  base::Print("\n✓ Service registered successfully!\n");
  const auto& service = reply->Service;
  if (service && (protocol.empty() || protocol == db::kProtocolHTTP)) {
    PrintServiceDetails(service->Name, service->ContainerName, service->Domain, service->LocalPort,
                        service->RemotePort);
  } else if (service) {
    // Where the server says the service is reached ("address" of its reply).
    const auto address = web::ReadReplyText(*replyBody, "address");
    base::Print(
        "\nService Details:\n"
        "  Name:          {}\n"
        "  Container:     {}\n"
        "  Protocol:      {}\n"
        "  Port Mapping:  {} (container) → {} (host)\n"
        "\nAccess: {}\n",
        service->Name, service->ContainerName, protocol, service->LocalPort, service->RemotePort,
        address.value_or("(not given by the server)"));
  }
}

}  // namespace

cli::Command NewRegisterCommand(const config::Config&) {
  cli::Command c;
  c.use = "register SERVICE_NAME";
  c.short_description = "Register service to central server";
  c.long_description =
      "Register this service to the central FRP management server for automatic deployment";
  c.exact_args = 1;
  c.flags = {
      {"server", 's', cli::FlagType::kString, "Central server URL (required)", true},
      {"container", 'c', cli::FlagType::kString, "Container name (required)", true},
      {"domain", 'd', cli::FlagType::kString, "Domain name (required)", true},
      {"port", 'p', cli::FlagType::kInt, "Local port in container (required)", true},
      {"token", 't', cli::FlagType::kString, "Registration token (or TUNNELSMITH_TOKEN)", false},
      {"dry-run", '\0', cli::FlagType::kBool, "Have the server check and show the plan only",
       false},
      {"access", '\0', cli::FlagType::kString,
       "Access options from a JSON file (- for standard input)", false},
      {"protocol", '\0', cli::FlagType::kString,
       "How the service is published: http (default), tcp, udp or tls", false},
      {"proxy", '\0', cli::FlagType::kString,
       "Send the PROXY protocol header (v1 or v2) to a tcp service", false},
      {"tls-mode", '\0', cli::FlagType::kString,
       "tls: passthrough (default; the service holds the certificate) or terminate", false},
  };
  // A tcp or udp service is reached at its public port: its domain is only an optional label.
  c.flags[2].waived = [](const cli::Invocation& invocation) {
    const std::string protocol = invocation.GetString("protocol");
    return protocol == db::kProtocolTCP || protocol == db::kProtocolUDP;
  };
  c.action = Register;
  return c;
}

}  // namespace tunnelsmith::cmd
