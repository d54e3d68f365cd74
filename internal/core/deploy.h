// The deployer: sequences a deployment (port, frpc in the container, Traefik entries, stored
// record) and a deletion across those resources, undoes a deployment that fails part-way, and
// appends an audit entry after each success. One Deployer is shared by all threads of a process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/core/keyed_lock.h"
#include "internal/core/port_pool.h"
#include "internal/db/database.h"
#include "internal/db/service_protocols.h"
#include "internal/frpc/frpc_manager.h"
#include "internal/routes/route_store.h"

namespace tunnelsmith::core {

struct DeployRequest {
  std::string ServiceName;    // the stored name, the frpc proxy section and the Traefik entries
  std::string ContainerName;  // the Incus container that runs the service
  std::string Domain;         // the public host name, served over HTTPS
  int64_t LocalPort = 0;      // where the service listens inside the container
  // The container's Incus project; empty: the client's current one. A name "PROJECT/NAME" names
  // it too.
  std::string Project{};
  // How the service is published: http (the default) through its Traefik router; tcp and udp on
  // the public port itself, the domain optional and only a label; tls through a TCP router that
  // matches the SNI name.
  db::ServiceProtocol Protocol{};
  // What stands in front of the service (basic auth, IP allowlist, ...); none by default.
  routes::AccessOptions Access{};
};

// The checks of a deployment's request that need nothing stored, in the order Deploy makes them:
// the service name (no line breaks, NUL or control characters, "@", "{{" or "}}", not empty, not
// one of frpc's own sections), the domain (no control characters, RouteStore::ValidateDomain),
// the local port (1-65535) and the container name (no NUL or control characters). Errors: the
// texts that follow "validation failed: " in Deploy's ("invalid service name: ...", ...).
base::Status ValidateRequest(const DeployRequest& req);

// Thread-safe, and safe beside other processes on the same database: deployments and deletions of
// one service name run one at a time, so do deployments of one domain, and so does all frpc work
// in one container, among the threads of this process and across processes (lock files in the
// database's lock folder, see keyed_lock.h); the route store keeps its own changes atomic (the
// Traefik file has its own lock inside TraefikManager). Locks are taken in the order name, domain,
// container, Traefik file.
//
// A container may hold several services: its frpc.ini then carries one proxy section per stored
// service of that container, ordered by service ID, the one being deployed last.
// What a deployment would do now, worked out without changing anything (see Deployer::Plan).
struct DeployPlan {
  DeployRequest Request;
  int64_t RemotePort = 0;             // the lowest free port of the pool now; not taken
  std::string FRPCIni;                // the container's frpc.ini (or frpc.toml), token "********"
  std::string FRPCConfigName = "frpc.ini";  // which of the two
  std::string Unit;                   // the frpc unit file
  std::string TraefikEntries;         // the router and service, as the YAML they add
  std::vector<std::string> Commands;  // the container commands, in order
};

// A change of a stored service: a new domain, a new local port, or both (absent: kept).
struct ChangeRequest {
  std::string ServiceName{};
  std::optional<std::string> Domain{};
  std::optional<int64_t> LocalPort{};
  // New access options, replacing the stored ones whole (empty options: none any more).
  std::optional<routes::AccessOptions> Access{};
};

// What a change would do now (see Deployer::PlanChange).
struct ChangePlan {
  db::Service Before{};
  db::Service After{};
  std::string FRPCIni{};         // empty when the local port stays
  std::string TraefikEntries{};  // empty when the domain and the access options stay
  std::vector<std::string> Commands{};
};

// A stored service as it is published, for a reader (see Deployer::Describe).
struct ServiceView {
  std::string FRPCSection{};  // its proxy section of frpc.ini as a deployment writes it
  std::string RouteStore{};   // where the routes are kept (RouteStore::Location)
  bool KeepsRoutes = true;    // false for the store that keeps none
  std::optional<routes::RouteEntry> Route{};  // the store's entries of its name now
  routes::RouteEntry Expected{};              // the entries a deployment writes for it
  routes::AccessOptions Access{};             // its access options (none: empty)
};

class Deployer {
 public:
  // The components and the store must outlive the Deployer. The lock files go to `lockFolder`,
  // by default the store's LockFolderOf; every process on one database must use the same. On a
  // PostgreSQL store the locks are the database's advisory locks and `lockFolder` is not used.
  Deployer(PortPool& portPool, frpc::FRPCManager& frpcManager, routes::RouteStore& routeStore,
           std::shared_ptr<db::Store> db, std::optional<std::string> lockFolder = std::nullopt);
  Deployer(const Deployer&) = delete;
  Deployer& operator=(const Deployer&) = delete;

  // Validates the request, takes a public port, provisions frpc in the container, adds the
  // Traefik entries to the route store and stores the service as "active"; returns the stored
  // record. Logs its progress. On failure undoes what it did, silently (but for a port that is no
  // longer this deployment's: a warning), and returns one of "validation failed: ", "failed to
  // allocate port: ", "failed to deploy FRP Client: ", "failed to update Traefik config: " or
  // "failed to save service to database: " followed by the cause. Before anything: "invalid frp
  // settings: " (FRPCManager::CheckSettings), "failed to lock the service name: " or "... the
  // domain: ".
  base::Result<db::Service> Deploy(DeployRequest req);

  // Checks the request exactly as Deploy does and returns what Deploy would do, with the same
  // errors ("validation failed: ...", "failed to allocate port: no free ports available", ...).
  // Writes nothing, runs nothing in a container and takes none of the lock files: the port is the
  // lowest free one at this moment, read without taking it, so a deployment that runs meanwhile
  // may make the plan stale.
  base::Result<DeployPlan> Plan(DeployRequest req) const;

  // Removes the service's frpc section (the unit when it was the container's last service), its
  // Traefik entries and its port (only while the port still names the service), each failure
  // only a logged warning, then deletes the record. A failure of the frpc step other than a
  // container that is gone or does not run (Incus unreachable, a running container that cannot
  // be changed) stops it first, with nothing else changed: "failed to remove FRP Client from
  // container NAME; the service, its port and its route stay: %w". Errors, with nothing done:
  // "invalid frp settings: ...", "service not found: %w", "failed to remove Traefik config: %w" (a
  // route store that no change may touch, see RouteStore::CheckChangeable), "failed to lock ...";
  // and "failed to delete service from database: %w" (the clean-up is not undone; deleting
  // again repeats it).
  base::Status Delete(const std::string& serviceName);

  // Changes the domain, the local port and/or the access options of a stored service as one
  // operation (the options: stored before the records, and put back with them), under the
  // name lock, the new domain's lock and the container's lock: frpc forwards the new local port
  // (and is verified as a deployment is), then the route store's entries are replaced in one
  // write (the old rule goes only as the new one is written) and read back, then the records are
  // updated in one transaction and an audit entry ("change") is appended. When a step fails,
  // the steps before it are undone. Returns the stored record. Errors: "service not found: ..."
  // (kNotFound), "validation failed: ..." (kInvalid or kConflict), "failed to deploy FRP
  // Client: ...", "failed to update Traefik config: ...", "failed to save service to
  // database: ...", and the lock failures.
  base::Result<db::Service> Change(const ChangeRequest& req);
  // Checks a change as Change does and says what it would do, changing nothing.
  base::Result<ChangePlan> PlanChange(const ChangeRequest& req) const;

  // The stored access options of a service; none when it has none.
  base::Result<routes::AccessOptions> AccessOf(const db::Service& service) const;
  // Writes the route store's entries of a stored service again as its deployment wrote them, under
  // its name lock, and reads them back (the doctor's repair of a missing or changed route).
  // Errors: "service not found: ...", "failed to lock the service name: ...", "failed to update
  // Traefik config: ...".
  base::Status RewriteRoute(const std::string& serviceName);

  // Whether the route store now holds exactly the entries of `service` (when given) or none of
  // `serviceName` (when not): the check a caller makes before it reports a change as done. A
  // store that keeps no routes passes. Error: "ROUTE STORE does not hold the new route" /
  // "... still holds the route of NAME", or the store's own.
  // `access`: the options to compare with instead of the stored ones.
  base::Status CheckRoute(const std::string& serviceName, const db::Service* service,
                          const routes::AccessOptions* access = nullptr) const;

  // Whether the container answers at all (one read of its frpc): a deletion that could not
  // reach it would free a port that its frpc still holds. Error (kind kUnavailable): "container
  // NAME cannot be reached: ...".
  base::Status CheckReachable(const std::string& containerName) const;

  // The service's frpc proxy section (no secrets: the port guard's proof shown as "********";
  // the token and passwords live in [common], which is left out) and its routes as the route
  // store holds them now beside those it should hold, with its access options. Runs nothing in a
  // container. Errors: the store's, and the route store's ("failed to read the routes: ...").
  base::Result<ServiceView> Describe(const db::Service& service) const;

  // Every stored service, newest first. Errors: the store's, unchanged.
  base::Result<std::vector<db::Service>> ListServices() const;
  // The same services handed to `each` one at a time as they are read (db::Session::ForEach:
  // `begin` runs before the first, again if the read starts over).
  base::Status EachService(const std::function<void()>& begin,
                           const std::function<base::Status(db::Service&)>& each) const;

  // The route store the deployments write to.
  const routes::RouteStore& Routes() const { return routeStore; }
  // The frp server's address, where raw tcp and udp services are reached.
  const std::string& FRPServerAddr() const { return frpcManager.ServerAddr(); }

  // The locks that deployments and deletions hold, for repairs that must not interleave with
  // them, in this process or another: while a name's lock is held no deployment or deletion of
  // that name is under way, while a container's is held none touches its frpc. Take them in this
  // order. Errors: "failed to lock the service name: ..." and "failed to lock container NAME: ...".
  base::Result<KeyedLock::Guard> LockService(const std::string& serviceName);
  base::Result<KeyedLock::Guard> LockContainer(const std::string& containerName);

  // Leaves the container forwarding exactly its stored services, as a deployment leaves it:
  // rewrites frpc.ini and restarts frpc, or removes the unit when none is stored. The caller holds
  // LockContainer(containerName). Errors: reading the services, or the frpc manager's.
  base::Status ForwardStored(const std::string& containerName) const;

  // Moves the container to the configured frp release when its unit runs another one or another
  // config format (FRPCManager::Upgrade), forwarding its stored services; nothing when it runs
  // the configured one or has no unit. The caller holds LockContainer(containerName). Errors:
  // reading the services or the unit, or the upgrade's ("failed to upgrade frp ...").
  base::Status UpgradeStored(const std::string& containerName) const;

 private:
  // The container name in its canonical form (incus::CanonicalContainerName).
  base::Status canonicalize(DeployRequest& req) const;
  // The container key of the locks (the same in every process, whatever project its client has
  // current) and the executor's target of a container target relative to `current`.
  struct Container {
    std::string project, name, key, target;
  };
  Container containerOf(const std::string& project, const std::string& name,
                        const std::string& current) const;
  Container containerOfTarget(const std::string& target) const;
  // The container of a stored service, in its recorded project.
  base::Result<Container> containerOfService(const db::Service& service) const;
  base::Status validate(const DeployRequest& req) const;
  // "domain D is already used by service S" when a stored service other than `exceptID` names the
  // same host as `domain` in any spelling (a tcp or udp service's domain is only a label and
  // names none); a failed query lets the request through.
  base::Status domainFree(const std::string& domain, uint64_t exceptID = 0) const;
  // The checks of a change; `service` is the stored record, `after` the record as changed.
  base::Status validateChange(const db::Service& service, const db::Service& after) const;
  // An undo's release: silent, except for a port that another service holds by now.
  void releaseAfterFailure(int64_t remotePort, const std::string& serviceName) const;
  // Appends an audit entry; its failure is ignored.
  void logAction(uint64_t serviceID, std::string_view action, std::string_view status,
                 std::string message) const;

  // The stored services of a container, in ID order, as frpc proxies.
  base::Result<std::vector<frpc::FRPCConfig>> storedProxies(const Container& container) const;
  // Leaves the container forwarding exactly `proxies`: rewrites frpc.ini and restarts frpc, or
  // removes the unit when there are none.
  base::Status forwardOnly(const std::string& containerName,
                           const std::vector<frpc::FRPCConfig>& proxies) const;
  // UpgradeStored with the container's proxies already read.
  base::Status upgradeIfNeeded(const std::string& containerName,
                               const std::vector<frpc::FRPCConfig>& proxies) const;
  // Puts the Traefik entries of `serviceName` back as the store has them after a failed insert:
  // the stored service's when there is one, otherwise none of this deployment's (`remotePort`).
  void restoreRoutes(const std::string& serviceName, int64_t remotePort, bool tls = false);

  PortPool& portPool;
  frpc::FRPCManager& frpcManager;
  routes::RouteStore& routeStore;
  std::shared_ptr<db::Store> db;

  const std::string lockFolder;
  // Lock files in lockFolder, or on PostgreSQL the database's advisory locks.
  std::unique_ptr<KeyedLock> serviceLocks;    // by service name: validation through the insert,
                                              // or a deletion
  std::unique_ptr<KeyedLock> domainLocks;     // by domain in lower case: validation through the
                                              // insert
  std::unique_ptr<KeyedLock> containerLocks;  // by container name: frpc work through the insert
                                              // or the undo
};

// The frpc proxy that forwards a stored service (an HTTP one; with its protocol: of any kind).
frpc::FRPCConfig ProxyOf(const db::Service& service);
frpc::FRPCConfig ProxyOf(const db::Service& service, const db::ServiceProtocol& protocol);

// The route a stored service of `protocol` has: none for tcp and udp, a TCP router for tls.
std::optional<routes::RouteSpec> RouteOf(const db::Service& service,
                                         const db::ServiceProtocol& protocol);

// Where a service is reached: "https://DOMAIN" for http, "tls://DOMAIN:443" for tls, and
// "tcp://HOST:PORT" / "udp://HOST:PORT" (HOST the frp server's address) for raw ones.
std::string PublicAddress(const db::Service& service, const db::ServiceProtocol& protocol,
                          std::string_view serverAddr);

// Names each service's container by where a client whose current project is `current` reaches it
// (incus::TargetOf: "PROJECT/NAME" outside that project), from the recorded projects
// (db::ServiceProjects; a service without one is in the default project). Returns the new names
// by service name, for the services whose name changed.
std::map<std::string, std::string> ApplyProjects(std::vector<db::Service>& services,
                                                 const std::map<uint64_t, std::string>& projects,
                                                 const std::string& current);

// Every service's stored access options by service id (db::ServiceAccess, parsed); services
// without options are not in it. Errors: the store's, and a stored text that no longer parses
// ("service ID: invalid access options: ...").
base::Result<std::map<uint64_t, routes::AccessOptions>> StoredAccess(db::Store& store);
// The options that are set, in the routers' order and by their keys: "ip_allow, basic_auth";
// "none". Names no user, hash or address.
std::string AccessSummary(const routes::AccessOptions& access);

std::unique_ptr<Deployer> NewDeployer(PortPool& portPool, frpc::FRPCManager& frpcManager,
                                      routes::RouteStore& routeStore, const db::Database& database);

}  // namespace tunnelsmith::core
