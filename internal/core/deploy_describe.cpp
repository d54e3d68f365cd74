// Deployer::Describe: what a reader may see of a published service, worked out from the stored
// record and the route store without touching its container.
#include <string>

#include "internal/core/deploy.h"
#include "internal/frpc/port_guard.h"

namespace tunnelsmith::core {
namespace {

// The lines of section `name` of an frpc.ini text, its header first; a proof's value masked.
std::string SectionOf(std::string_view ini, std::string_view name) {
  const std::string header = "[" + std::string(name) + "]";
  std::string out;
  bool inside = false;
  for (size_t start = 0; start < ini.size();) {
    size_t end = ini.find('\n', start);
    if (end == std::string_view::npos) end = ini.size();
    std::string_view line = ini.substr(start, end - start);
    start = end + 1;
    if (line.starts_with('[')) inside = line == header;
    if (!inside) continue;
    if (line.starts_with(frpc::kProofMetaKey)) {
      out += std::string(frpc::kProofMetaKey) + " = ********\n";
      continue;
    }
    out += line;
    out += '\n';
  }
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

}  // namespace

base::Result<ServiceView> Deployer::Describe(const db::Service& service) const {
  base::Result<Container> container = containerOfService(service);
  if (!container) return std::unexpected(container.error());
  const frpc::FRPCConfig proxy{.ContainerName = service.ContainerName,
                               .ServiceName = service.Name,
                               .LocalPort = service.LocalPort,
                               .RemotePort = service.RemotePort,
                               .Domain = service.Domain,
                               .CreatedAt = service.CreatedAt,
                               .Target = container->target};
  ServiceView view;
  view.FRPCSection = SectionOf(frpcManager.PlanDeploy({&proxy, 1}).config, service.Name);
  view.RouteStore = routeStore.Location();
  view.KeepsRoutes = routeStore.KeepsRoutes();
  base::Result<routes::AccessOptions> access = AccessOf(service);
  if (!access) return std::unexpected(access.error());
  view.Access = *access;
  view.Expected =
      routeStore.ExpectedEntry(service.Name, service.Domain, service.RemotePort, *access);
  if (view.KeepsRoutes) {
    base::Result<std::optional<routes::RouteEntry>> entry = routeStore.ReadEntry(service.Name);
    if (!entry) return std::unexpected(base::Wrap("failed to read the routes", entry.error()));
    view.Route = std::move(*entry);
  }
  return view;
}

}  // namespace tunnelsmith::core
