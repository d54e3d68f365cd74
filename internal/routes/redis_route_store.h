// Routes in Redis, in the key layout Traefik's Redis provider reads: for a service NAME under the
// root key ROOT, ROOT/http/routers/NAME/rule, .../service and .../tls/certResolver, and
// ROOT/http/services/NAME/loadBalancer/servers/0/url (a tls service's TCP router and service under
// ROOT/tcp likewise). Several Traefik instances can read one
// Redis. Every change is one atomic step (MULTI/EXEC, or a script where it depends on what is
// stored); every call has a deadline; a connection lost (a Redis restart) is opened again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/routes/route_store.h"

namespace tunnelsmith::routes {

class RedisConnection;  // one connection with its deadlines, inside redis_route_store.cpp

struct RedisSettings {
  std::string addr{};      // "host:port"; an IPv6 address in brackets ("[::1]:6379")
  std::string password{};  // sent with AUTH when not empty; never shown
  int64_t db = 0;          // the database number, chosen with SELECT when not 0
  std::string rootKey = "traefik";
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(5)};
  std::chrono::milliseconds commandTimeout{std::chrono::seconds(5)};  // for each reply
};

// The host and the port of "host:port" ("[v6]:port"). Errors: "want HOST:PORT ...".
base::Result<std::pair<std::string, int>> ParseRedisAddress(std::string_view addr);

class RedisRouteStore final : public RouteStore {
 public:
  // `settings.addr` must be valid (ParseRedisAddress). Nothing is connected before the first call.
  RedisRouteStore(RedisSettings settings, std::string hostIP);
  ~RedisRouteStore() override;

  // One MULTI/EXEC that deletes every other key of the router and the service of that name and
  // sets the four keys. Errors: a name that the key layout cannot hold (see CheckNewRoute), and
  // "Redis at ADDR: ..." when Redis cannot be reached, answers late or refuses.
  base::Status AddService(std::string_view serviceName, std::string_view domain,
                          int64_t remotePort) override;
  // A TLS route under ROOT/tcp: routers/NAME/entryPoints/0, rule, service and tls/passthrough
  // ("true") or tls/certResolver, and services/NAME/loadBalancer/servers/0/address, in one
  // MULTI/EXEC that deletes every other key of the name (its HTTP ones too). Errors as AddService.
  base::Status AddRoute(const RouteSpec& route) override;
  // Deletes exactly the keys that AddService and AddRoute set. Errors as AddService.
  // AddService with the router's middlewares (ROOT/http/routers/NAME/middlewares/0, ...) and
  // the middlewares' settings (ROOT/http/middlewares/NAME-KIND/...) in the same MULTI/EXEC; the
  // name's other middleware keys are deleted.
  base::Status AddServiceWithAccess(std::string_view serviceName, std::string_view domain,
                                    int64_t remotePort, const AccessOptions& access) override;
  // Deletes exactly the keys that AddServiceWithAccess sets. Errors as AddService.
  base::Status RemoveService(std::string_view serviceName) override;
  // Deletes the four keys in one script run only while the service's server 0 holds backendURL.
  base::Result<bool> RemoveServiceIfBackend(std::string_view serviceName,
                                            std::string_view backendURL) override;
  // Every router and service under ROOT/http, names in natural order.
  base::Result<std::vector<RouteEntry>> ListEntries() override;
  base::Result<std::optional<RouteEntry>> ReadEntry(std::string_view serviceName) override;
  // Besides the conflicts of RouteStore: a name with "/" (a level of the key) or made only of
  // digits (which Traefik reads as a list position) is refused. A Redis that cannot be reached
  // passes; AddService then reports it.
  base::Status CheckNewRoute(std::string_view serviceName, std::string_view domain) override;
  // Refuses a Redis that does not answer a PING, so that a deletion never frees a port whose
  // route stays behind.
  base::Status CheckChangeable() override;
  // "Redis at ADDR (db N, root key ROOT)".
  std::string Location() const override;

 private:
  // Runs `work` on the connection (opened when there is none), under the mutex. When it fails
  // because a connection used before has been lost, it runs once more on a new one.
  template <typename Work>
  auto withConnection(Work work) -> decltype(work(std::declval<RedisConnection&>()));

  // The entries of the keys that match any of `patterns`, names in natural order.
  base::Result<std::vector<RouteEntry>> entriesMatching(RedisConnection& c,
                                                        const std::vector<std::string>& patterns);
  std::string routerKey(std::string_view name) const;             // ROOT/http/routers/NAME/
  std::string serviceKey(std::string_view name) const;            // ROOT/http/services/NAME/
  std::vector<std::string> ownKeys(std::string_view name) const;  // the four keys, url last
  std::string tcpRouterKey(std::string_view name) const;          // ROOT/tcp/routers/NAME/
  std::string tcpServiceKey(std::string_view name) const;         // ROOT/tcp/services/NAME/
  // Every key AddRoute may set for a TLS route, the address last.
  std::vector<std::string> tcpKeys(std::string_view name) const;
  // The keys of the access middlewares of `name` (ROOT/http/middlewares/NAME-KIND/...).
  base::Result<std::vector<std::string>> ownMiddlewareKeys(RedisConnection& c,
                                                           std::string_view name) const;
  // Appends the router's middleware references and the access middlewares' keys of `name`.
  base::Status appendAccessKeys(RedisConnection& c, std::string_view serviceName,
                                std::vector<std::string>& keys) const;

  const RedisSettings settings;
  std::string host;
  int port = 0;

  std::mutex mutex;
  std::unique_ptr<RedisConnection> connection;  // guarded by mutex; null until used or after a loss
};

std::unique_ptr<RedisRouteStore> NewRedisRouteStore(RedisSettings settings, std::string hostIP);

}  // namespace tunnelsmith::routes
