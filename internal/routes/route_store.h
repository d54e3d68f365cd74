// Where Traefik finds the routes of the deployed services: one router and one service per service,
// named after it, that send requests for its domain (certificate from the resolver "letsencrypt")
// to this host's address at its public port. The deployer and the doctor know only this
// interface; the Traefik file (TraefikManager) is the default store, Redis the second, and "none"
// leaves the routes to the HTTP endpoint of `serve`, which builds them from the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/routes/access_options.h"

namespace tunnelsmith::routes {

// The certificate resolver every router asks for.
inline constexpr std::string_view kCertResolver = "letsencrypt";

// The router and the service of one name as a store holds them: the fields a deployment writes.
struct RouteEntry {
  std::string Name{};
  bool HasRouter = false;
  std::string Rule{};          // the router's rule; empty when absent
  std::string Service{};       // the router's service
  std::string CertResolver{};  // the router's tls.certResolver
  bool HasService = false;
  std::vector<std::string> URLs{};  // the service's loadBalancer.servers[].url, in order
  // A TCP router and service (tcp.routers and tcp.services), as a tls service has them: the rule
  // is HostSNI(`DOMAIN`), the router names its entry points and passes TLS through or terminates
  // it with CertResolver, and URLs holds the servers' "HOST:PORT" addresses.
  bool TCP = false;
  bool Passthrough = false;                // the router's tls.passthrough
  std::vector<std::string> EntryPoints{};  // the router's entryPoints, in order
  // The access middlewares (access_options.h): those of this system's names for this service
  // that the router references, in its order, and those the store defines, as FlatFields by name.
  // Middlewares of other names are not looked at.
  std::vector<std::string> Middlewares{};
  std::map<std::string, std::map<std::string, std::string>> MiddlewareFields{};

  bool operator==(const RouteEntry&) const = default;
};

// The TLS entry point a tls service's TCP router listens on when no other is configured
// (traefik.tls_entrypoint).
inline constexpr std::string_view kDefaultTLSEntryPoint = "websecure";

// The arguments of one AddService, for several at once; with TLS, those of a tls service's TCP
// router (AddRoute).
struct RouteSpec {
  std::string Name;
  std::string Domain;
  int64_t RemotePort = 0;
  bool TLS = false;          // a TCP router with HostSNI instead of the HTTP router
  bool Passthrough = false;  // TLS: the application holds the certificate; else Traefik's resolver
  AccessOptions Access{};  // none: the entries of AddService
};

// Every implementation is safe to call from several threads, and beside other processes that use
// the same store; the deployer's name and domain locks order deployments of one service.
class RouteStore {
 public:
  virtual ~RouteStore() = default;
  RouteStore(const RouteStore&) = delete;
  RouteStore& operator=(const RouteStore&) = delete;

  // Sets the router and the service named serviceName to ExpectedEntry(serviceName, domain,
  // remotePort), replacing whole whatever that name held. Neither the domain nor the name is
  // checked here; see ValidateDomain and CheckNewRoute.
  virtual base::Status AddService(std::string_view serviceName, std::string_view domain,
                                  int64_t remotePort) = 0;

  // Sets the entries of `route`: AddService's for an HTTP route; for a TLS route the TCP router
  // and service of ExpectedEntry(route), replacing whole whatever that name held (its HTTP entries
  // too). Errors as AddService's.
  virtual base::Status AddRoute(const RouteSpec& route);

  // Drops the router and the service named serviceName, the HTTP and the TCP ones; missing ones
  // are no error.
  // AddService with the access middlewares of `access` (AccessMiddlewares) set beside them and
  // referenced by the router; this name's middlewares that `access` does not use are dropped.
  // Empty options give exactly AddService's entries. Here (a store without middlewares): empty
  // options are AddService, others are refused with "ROUTE STORE cannot hold access options".
  virtual base::Status AddServiceWithAccess(std::string_view serviceName, std::string_view domain,
                                            int64_t remotePort, const AccessOptions& access);

  // Drops the router and the service named serviceName, and its access middlewares; missing
  // ones are no error.
  virtual base::Status RemoveService(std::string_view serviceName) = 0;

  // Drops the entries of every name in `removed`, then sets those of every one of `added` as
  // AddService does, in one change where the store can make one: the Traefik file is read, backed
  // up and written once, whatever the number of services. Here, one RemoveService or AddService
  // after the other, stopping at the first error. Errors: AddService's.
  virtual base::Status ReplaceServices(std::span<const RouteSpec> added,
                                       std::span<const std::string> removed);

  // Drops the router and the service named serviceName only while the service still sends to
  // backendURL, that is while they are the entries that a deployment with this URL wrote; returns
  // whether it did. The check and the removal are one atomic step.
  virtual base::Result<bool> RemoveServiceIfBackend(std::string_view serviceName,
                                                    std::string_view backendURL) = 0;

  // Every name that has a router or a service in the store; writes nothing. A router or a service
  // that is not a mapping (null, a text) holds nothing Traefik can use and is not listed.
  virtual base::Result<std::vector<RouteEntry>> ListEntries() = 0;

  // ListEntries within `timeout`, for a caller that must not wait longer, such as a health round:
  // the Traefik file waits no longer for a writer's lock; stores whose every call has time limits
  // of its own (Redis) keep those. Errors say what could not be read, without the context of a
  // change: "open PATH: ...", "the Traefik file PATH stayed locked by a writer", "Redis at ...".
  virtual base::Result<std::vector<RouteEntry>> ListEntriesWithin(
      std::chrono::milliseconds timeout);

  // How reports name the store: where an entry is missing from ("the Traefik file"; other stores
  // their Location) and what could not be read ("the Traefik file"; "the routes").
  virtual std::string MissingFrom() const { return Location(); }
  virtual std::string ReadName() const { return "the routes"; }

  // The entries of one name, or nothing when it has neither a router nor a service.
  virtual base::Result<std::optional<RouteEntry>> ReadEntry(std::string_view serviceName) = 0;

  // Whether a deployment of serviceName for domain may add its entries without taking over
  // someone else's: refuses a router or a service of that name already in the store ("Traefik
  // router <name> already exists in <Location>"), a router whose Host rule names the domain, in
  // any spelling (base::CanonicalDomain: "domain <domain> is already used by Traefik router
  // <router> in <Location>"), and a
  // name or a store that no change may touch. A store that cannot be read passes: the change
  // itself then reports it.
  virtual base::Status CheckNewRoute(std::string_view serviceName, std::string_view domain) = 0;

  // CheckNewRoute's refusals against `entries` as ListEntries read them, for a caller that checks
  // many names at once: "Traefik router <name> already exists in <Location>", "domain <domain>
  // is already used by Traefik router <router> in <Location>".
  base::Status CheckNewRouteAmong(const std::vector<RouteEntry>& entries,
                                  std::string_view serviceName, std::string_view domain) const {
    return checkAgainst(entries, serviceName, domain);
  }

  // Refuses, before a deletion touches anything, a store whose entries could not be removed.
  virtual base::Status CheckChangeable() = 0;

  // The store as messages and findings name it: the file's path, "Redis at HOST:PORT ...".
  virtual std::string Location() const = 0;

  // For a store kept in a file of its own (the Traefik file): that file's path; nothing for the
  // others.
  virtual std::optional<std::string> FilePath() const { return std::nullopt; }
  // A store like this one, with its settings, over the file `path` instead (a backup's copy of
  // the file, to be read); nullptr for a store without a file.
  virtual std::unique_ptr<RouteStore> OverFile(std::string path) const {
    (void)path;
    return nullptr;
  }

  // Sends the application's 502, 503 and 504 of every router to `url` (where Traefik reaches
  // `serve`, "http://10.0.0.1:8080"): the middleware ErrorPageMiddleware last on each router and
  // the service kErrorPageService with that one server. Empty: off, the entries of old.
  void SetErrorPage(std::string url) { errorPageURL = std::move(url); }
  const std::string& ErrorPageURL() const { return errorPageURL; }
  // The middlewares of a service's router: its access options', then the error page's.
  std::vector<Middleware> MiddlewaresOf(std::string_view serviceName,
                                        const AccessOptions& access) const;

  // False for the store that keeps nothing ("none"): there is nothing to compare or repair.
  virtual bool KeepsRoutes() const { return true; }

  // "http://<hostIP>:<remotePort>", the URL that AddService writes for that port.
  std::string BackendURL(int64_t remotePort) const;
  // "<hostIP>:<remotePort>" (an IPv6 address in brackets), the address of a TCP route's server.
  std::string BackendAddress(int64_t remotePort) const;
  // The backend of `route` as its entries hold it: BackendAddress for TLS, else BackendURL.
  std::string BackendOf(const RouteSpec& route) const {
    return route.TLS ? BackendAddress(route.RemotePort) : BackendURL(route.RemotePort);
  }
  // The entries AddRoute writes for `route`, as ListEntries reads them.
  RouteEntry ExpectedEntry(const RouteSpec& route) const;
  // The entry point of the TCP routers (traefik.tls_entrypoint); set before the store is shared.
  void SetTLSEntryPoint(std::string entryPoint) { tlsEntryPoint = std::move(entryPoint); }
  const std::string& TLSEntryPoint() const { return tlsEntryPoint; }
  // The TCP router's rule for a domain: "HostSNI(`domain`)".
  static std::string HostSNIRule(std::string_view domain);
  // The port of a URL of that form, or nothing for any other URL.
  std::optional<int64_t> PortOfBackendURL(std::string_view url) const;
  // The entries AddService writes for these arguments, as ListEntries reads them.
  RouteEntry ExpectedEntry(std::string_view serviceName, std::string_view domain,
                           int64_t remotePort) const;
  // The entries AddServiceWithAccess writes for these arguments, as ListEntries reads them.
  RouteEntry ExpectedEntry(std::string_view serviceName, std::string_view domain,
                           int64_t remotePort, const AccessOptions& access) const;

  // The router's rule that AddService writes for a domain: "Host(`domain`)".
  static std::string HostRule(std::string_view domain);

  // Refuses an empty domain ("domain cannot be empty") and one that holds a backtick or no full
  // stop ("invalid domain format: <domain>"); nothing else is checked.
  static base::Status ValidateDomain(std::string_view domain);

 protected:
  explicit RouteStore(std::string hostIP);

  // The conflict CheckNewRoute reports for these entries of a store, if any.
  base::Status checkAgainst(const std::vector<RouteEntry>& entries, std::string_view serviceName,
                            std::string_view domain) const;
  // Its two parts, for a store that looks the entries up itself: the name is taken when it has a
  // router or a service; the domain is taken when the rule of another router names it.
  base::Status refuseTakenName(std::string_view serviceName, bool hasRouter, bool hasService) const;
  base::Status refuseTakenDomain(std::string_view router, std::string_view rule,
                                 std::string_view domain, std::string_view canonicalDomain,
                                 bool tcp = false) const;

  const std::string hostIP;
  std::string tlsEntryPoint = std::string(kDefaultTLSEntryPoint);
  std::string errorPageURL;
};

// Whether a Host(...) matcher of a router rule names `host`, in any spelling (case, IDNA A-label
// or Unicode, a trailing dot: base::CanonicalDomain): Host(`a`), Host(`a`, `b`) and Host("a"),
// alone or combined with && and ||. HostRegexp and HostSNI are other matchers.
bool RuleNamesHost(std::string_view rule, std::string_view host);
// The same for a host already in its canonical form, for callers that compare one host with
// many rules; `matcher` "HostSNI(" looks at the matchers of TCP routers instead.
bool RuleNamesCanonicalHost(std::string_view rule, std::string_view canonicalHost,
                            std::string_view matcher = "Host(");

// The entries that `store` would set for these arguments, as a YAML document of their own
// (http.routers.<name> and http.services.<name>) laid out as the Traefik file is written (the
// layout lives in traefik_manager.cpp); every store holds the same router and service. Touches
// nothing.
base::Result<std::string> EntriesYaml(const RouteStore& store, std::string_view serviceName,
                                      std::string_view domain, int64_t remotePort);
// The same for any route: a TLS one as tcp.routers.<name> and tcp.services.<name>.
base::Result<std::string> EntriesYaml(const RouteStore& store, const RouteSpec& route);
// The same with the access middlewares of `access` (http.middlewares.<name>-<kind>); empty
// options give EntriesYaml's text.
base::Result<std::string> EntriesYaml(const RouteStore& store, std::string_view serviceName,
                                      std::string_view domain, int64_t remotePort,
                                      const AccessOptions& access);

// The store of `traefik.provider: none`: keeps nothing, refuses nothing; Traefik reads the
// routes from the HTTP endpoint of `serve`.
std::unique_ptr<RouteStore> NewNoRouteStore(std::string hostIP);

}  // namespace tunnelsmith::routes
