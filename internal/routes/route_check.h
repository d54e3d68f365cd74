// The one comparison of a route store's entries with a service record: does the router and the
// service of one name send requests for the record's domain to its backend, as a deployment
// writes them (rule, service name, certificate resolver, backend URL)? The doctor and the health
// checks both ask it and only word the answer their own way. Keys an operator added to those
// entries are not looked at. A router or a service that holds nothing Traefik can use (a null or
// a text where a mapping belongs) is no router or service: the stores list none for it.
#pragma once

#include <string_view>

#include "internal/routes/route_store.h"

namespace tunnelsmith::routes {

// What of an entry differs from what a deployment writes; all false when it matches.
struct RouteDifference {
  bool RouterMissing = false;   // no router of the name
  bool ServiceMissing = false;  // no service of the name
  // Where there is a router:
  bool Rule = false;
  bool ServiceName = false;
  bool CertResolver = false;
  bool TLS = false;  // a TCP router: its entry points or its passthrough differ
  // Where there is a service: the servers are not exactly the one backend URL.
  bool Backend = false;
  // The access middlewares: the router references others of this system's names than the
  // service's options give, or one of them is missing or set otherwise in the store.
  bool Middlewares = false;

  bool Matches() const {
    return !RouterMissing && !ServiceMissing && !Rule && !ServiceName && !CertResolver && !TLS &&
           !Backend && !Middlewares;
  }
};

// The entries a deployment of `name` for `domain` writes, sending to `backendURL`.
RouteEntry DeployedEntry(std::string_view name, std::string_view domain,
                         std::string_view backendURL);
// The same with the access middlewares of `access`, and the error page's when `errorPageURL` is
// set (RouteStore::SetErrorPage).
RouteEntry DeployedEntry(std::string_view name, std::string_view domain,
                         std::string_view backendURL, const AccessOptions& access,
                         std::string_view errorPageURL = {});

// The TCP router and service a tls service's deployment writes (RouteEntry::TCP), sending to
// `backendAddress`, on `entryPoint`.
RouteEntry DeployedTCPEntry(const RouteSpec& route, std::string_view backendAddress,
                            std::string_view entryPoint);

// How `entry` (nullptr: the store has nothing of that name) differs from `want`. An entry of the
// other kind (HTTP for a TCP one, or the reverse) is missing.
RouteDifference CompareRoute(const RouteEntry* entry, const RouteEntry& want);

}  // namespace tunnelsmith::routes
