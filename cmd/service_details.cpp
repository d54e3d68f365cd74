#include "cmd/service_details.h"

#include <fmt/format.h>

#include <iterator>

#include "internal/base/output.h"

namespace tunnelsmith::cmd {

void PrintServiceDetails(std::string_view name, std::string_view container, std::string_view domain,
                         std::string_view localPort, std::string_view remotePort) {
  base::Print(
      "\nService Details:\n"
      "  Name:          {}\n"
      "  Container:     {}\n"
      "  Domain:        {}\n"
      "  Port Mapping:  {} (container) → {} (host)\n"
      "\nAccess URL: https://{}\n",
      name, container, domain, localPort, remotePort, domain);
}

void PrintProtocolDetails(const db::Service& service, const db::ServiceProtocol& protocol,
                          std::string_view address) {
  std::string label;
  if (protocol.IsRaw() && !service.Domain.empty()) {
    label = fmt::format("  Label:         {}\n", service.Domain);
  } else if (!protocol.IsRaw()) {
    label = fmt::format("  Domain:        {}\n", service.Domain);
  }
  std::string mode;
  if (protocol.IsTLS()) mode = fmt::format("  TLS:           {}\n", protocol.TLSMode);
  if (!protocol.ProxyProtocol.empty()) {
    mode = fmt::format("  PROXY header:  {}\n", protocol.ProxyProtocol);
  }
  base::Print(
      "\nService Details:\n"
      "  Name:          {}\n"
      "  Container:     {}\n"
      "  Protocol:      {}\n"
      "{}{}"
      "  Port Mapping:  {} (container) → {} (host)\n"
      "\nAccess: {}\n",
      service.Name, service.ContainerName, protocol.Protocol, label, mode, service.LocalPort,
      service.RemotePort, address);
}

std::string PlanText(const core::DeployPlan& plan) {
  std::string out = fmt::format(
      "\nDry run: nothing was changed. Deploying {} would:\n\n"
      "Public port (lowest free now, not taken): {}\n\n",
      plan.Request.ServiceName, plan.RemotePort);
  fmt::format_to(std::back_inserter(out), "frpc.ini in container {}:\n{}\n",
                 plan.Request.ContainerName, plan.FRPCIni);
  fmt::format_to(std::back_inserter(out), "Unit /etc/systemd/system/frpc.service:\n{}\n",
                 plan.Unit);
  fmt::format_to(std::back_inserter(out), "Traefik entries to add:\n{}\n", plan.TraefikEntries);
  out += "Container commands, in order:\n";
  for (size_t i = 0; i < plan.Commands.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "--- {} ---\n{}\n", i + 1, plan.Commands[i]);
  }
  return out;
}

}  // namespace tunnelsmith::cmd
