#include "internal/routes/route_check.h"

#include <string>

namespace tunnelsmith::routes {

RouteEntry DeployedEntry(std::string_view name, std::string_view domain,
                         std::string_view backendURL) {
  return RouteEntry{.Name = std::string(name),
                    .HasRouter = true,
                    .Rule = RouteStore::HostRule(domain),
                    .Service = std::string(name),
                    .CertResolver = std::string(kCertResolver),
                    .HasService = true,
                    .URLs = {std::string(backendURL)}};
}

RouteEntry DeployedTCPEntry(const RouteSpec& route, std::string_view backendAddress,
                            std::string_view entryPoint) {
  return RouteEntry{.Name = route.Name,
                    .HasRouter = true,
                    .Rule = RouteStore::HostSNIRule(route.Domain),
                    .Service = route.Name,
                    .CertResolver = route.Passthrough ? "" : std::string(kCertResolver),
                    .HasService = true,
                    .URLs = {std::string(backendAddress)},
                    .TCP = true,
                    .Passthrough = route.Passthrough,
                    .EntryPoints = {std::string(entryPoint)}};
}

RouteEntry DeployedEntry(std::string_view name, std::string_view domain,
                         std::string_view backendURL, const AccessOptions& access,
                         std::string_view errorPageURL) {
  RouteEntry entry = DeployedEntry(name, domain, backendURL);
  std::vector<Middleware> middlewares = AccessMiddlewares(name, access);
  if (!errorPageURL.empty()) middlewares.push_back(ErrorPageMiddleware(name));
  for (Middleware& m : middlewares) {
    entry.Middlewares.push_back(m.Name);
    entry.MiddlewareFields[m.Name] = FlatFields(m.Value);
  }
  return entry;
}

RouteDifference CompareRoute(const RouteEntry* entry, const RouteEntry& want) {
  RouteDifference d;
  if (entry != nullptr && entry->TCP != want.TCP) entry = nullptr;
  d.RouterMissing = entry == nullptr || !entry->HasRouter;
  d.ServiceMissing = entry == nullptr || !entry->HasService;
  if (!d.RouterMissing) {
    d.Rule = entry->Rule != want.Rule;
    d.ServiceName = entry->Service != want.Service;
    d.CertResolver = entry->CertResolver != want.CertResolver;
    d.TLS = entry->Passthrough != want.Passthrough || entry->EntryPoints != want.EntryPoints;
  }
  if (!d.ServiceMissing) d.Backend = entry->URLs != want.URLs;
  if (!d.RouterMissing) {
    d.Middlewares = entry->Middlewares != want.Middlewares ||
                    entry->MiddlewareFields != want.MiddlewareFields;
  }
  return d;
}

}  // namespace tunnelsmith::routes
