// The dynamic configuration that Traefik's HTTP provider polls: the routers and services of every
// stored service, as the route store would hold them, built from the database.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <cstdint>
#include <map>

#include "internal/db/records.h"
#include "internal/db/service_protocols.h"
#include "internal/routes/access_options.h"

namespace tunnelsmith::routes {
class RouteStore;
}  // namespace tunnelsmith::routes

namespace tunnelsmith::web {

// {"http":{"routers":{NAME:{"rule":"Host(`DOMAIN`)","service":NAME,"tls":{"certResolver":
// "letsencrypt"}},...},"services":{NAME:{"loadBalancer":{"servers":[{"url":URL}]}},...}}}, names
// in the natural order of the Traefik file, so that the same services always give the same text.
// Services of `protocols` other than HTTP: tcp and udp ones have no route; tls ones follow as
// TCP routers and services, after http, in "tcp":{"routers":{NAME:{"entryPoints":[EP],"rule":
// "HostSNI(`DOMAIN`)","service":NAME,"tls":{"passthrough":true}|{"certResolver":...}}},
// "services":{NAME:{"loadBalancer":{"servers":[{"address":"HOST:PORT"}]}}}} (only when there is
// one).
std::string TraefikConfigJson(std::vector<db::Service> services, const routes::RouteStore& routes);
// The same with each service's access middlewares (by service ID; a service without an entry has
// none): the routers reference them ("middlewares":[...] after "tls") and a "middlewares" object
// after "services" defines them, present only when some service has options; without any, the
// text above.
std::string TraefikConfigJson(std::vector<db::Service> services, const routes::RouteStore& routes,
                              const std::map<uint64_t, routes::AccessOptions>& access,
                              const std::map<uint64_t, db::ServiceProtocol>& protocols = {});

// A strong entity tag for `body`: a 64-bit FNV-1a digest in hex, in double quotes.
std::string EntityTag(std::string_view body);

// Whether an If-None-Match value (a list of tags, weak ones too, or "*") names `tag`.
bool NoneMatchNames(std::string_view ifNoneMatch, std::string_view tag);

// Whether a client address "IP:port" or "[IPv6]:port" is on the loopback interface (127.0.0.0/8,
// ::1, and ::ffff:127.0.0.0/104).
bool IsLoopbackClient(std::string_view remoteAddr);

}  // namespace tunnelsmith::web
