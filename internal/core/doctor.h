// The doctor: reads the four places a deployment writes (the `ports` and `services` tables, the
// route store and the containers), lists where they disagree as findings, and repairs what can
// be repaired through the deployer's own operations and under its locks. Findings are data first;
// the text and JSON forms below are made from the same list.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/core/deploy.h"
#include "internal/core/port_pool.h"
#include "internal/db/records.h"
#include "internal/db/store.h"
#include "internal/frpc/frpc_manager.h"
#include "internal/incus/executor.h"
#include "internal/routes/route_store.h"

namespace tunnelsmith::core {

// The audit action of a repair.
inline constexpr std::string_view kActionRepair = "repair";

enum class FindingKind {
  kStrandedPort,         // a port "used" by no stored service, or by one that holds another port
  kPortNotHeld,          // a service whose port row is not "used" by it
  kSharedPort,           // several services on one public port
  kRouteMissing,         // a service without its router or its Traefik service
  kRouteDiffers,         // a service whose router or Traefik service differs from its record
  kOrphanRoute,          // entries with a backend of this host and pool and no stored service
  kRoutesUnreadable,     // the route store (Traefik file, Redis) cannot be read
  kFRPCConfigDiffers,    // a container whose frpc does not forward exactly its stored services
                         // (with the port guard on: with their proofs)
  kOrphanFRPC,           // a container with the frpc unit and no stored service (fixable only
                         // when the unit carries this database's mark)
  kFRPCNotRunning,       // frpc set up right in a container with services, but not running
  kFRPCRunningDiffers,   // frpc.ini right, but frpc runs another set of proxies
  kContainerMissing,     // the container of a stored service does not exist
  kContainerStopped,     // the container of a stored service is not running
  kContainerUnreadable,  // the container of a stored service cannot be read
  kExposed,              // a public port answers where it reaches the service around Traefik
};

// "stranded-port", "port-not-held", ...: the kind as the output names it.
std::string_view KindName(FindingKind kind);

// What a repair of a finding came to.
enum class Outcome {
  kNotTried,  // not repaired (read-only run, or nothing can be done)
  kFixed,     // repaired, with an audit entry
  kGone,      // no longer there when its locks were held (something else put it right)
  kFailed,    // the repair failed; Error says why
};

struct Finding {
  FindingKind Kind = FindingKind::kStrandedPort;
  std::vector<std::string> Names{};  // what is involved: ports in decimal, services, containers
  std::string Detail{};              // what disagrees
  std::string Action{};              // what a repair does; "none..." when nothing can
  bool Fixable = false;

  // What a repair works on; empty or 0 where the kind has none.
  std::string Service{};
  std::string Container{};
  int64_t Port = 0;
  std::optional<uint64_t> ServiceID{};  // the stored service, for the audit entry

  Outcome RepairOutcome = Outcome::kNotTried;
  std::string Error{};  // when RepairOutcome is kFailed
};

// What a container holds, as the doctor reads it.
struct ContainerReading {
  std::string State{};                   // as listed ("RUNNING", "STOPPED", ...); empty: not listed
  std::optional<frpc::FRPCInspection> FRPC{};  // for running containers that could be read
  std::string Error{};                   // why a running container could not be read
};

// Everything the doctor compares, read at one time.
struct Reading {
  std::vector<db::Service> Services{};  // in ID order
  // The "used" rows, and the rows of every port a service or a Traefik backend of this host names.
  std::map<int64_t, db::Port> Ports{};
  std::optional<std::vector<routes::RouteEntry>> Routes{};  // absent when the store cannot be read
  std::string RoutesError{};
  std::map<std::string, ContainerReading, std::less<>> Containers{};  // by name
  // This database's id, the mark of the frpc units it owns; empty while it has none.
  std::string Owner{};
  // Services whose public port answered at an address where it must not, with that address
  // ("HOST:PORT"), in service order.
  std::vector<std::pair<std::string, std::string>> Exposed{};
};

// Where the doctor looks for public ports that answer around Traefik: the addresses, and the
// probe (true when host:port accepts a TCP connection). Without addresses nothing is probed.
struct ExposureCheck {
  std::vector<std::string> hosts{};
  std::function<bool(const std::string& host, int64_t port)> accepts{};
};

// The findings of one reading, in the order repairs run: ports, routes, containers. The managers
// say what a deployment writes (backend URLs, frpc.ini text); nothing is read through them.
std::vector<Finding> Diagnose(const Reading& reading, const routes::RouteStore& routes,
                              const frpc::FRPCManager& frpc);

// Thread-safe; a repair of one process runs at the same time as deployments of others.
class Doctor {
 public:
  // Everything given must outlive the Doctor.
  Doctor(Deployer& deployer, const PortPool& portPool, const frpc::FRPCManager& frpcManager,
         routes::RouteStore& routeStore, incus::Executor& executor, std::shared_ptr<db::Store> db,
         ExposureCheck exposure = {});

  // Reads everything and changes nothing: the tables, the route store, and every container that
  // a service or a used port names or that is running (one command each). Errors: "failed to
  // read the services: ", "failed to read the ports: " or "failed to list containers: ..." when
  // nothing sound can be said; a route store or a container that cannot be read is a finding; a
  // store that keeps no routes (traefik.provider none) is not compared.
  base::Result<std::vector<Finding>> Examine();

  // Repairs the fixable findings of `findings` in order, each under the lock of the deployer that
  // guards what it changes (the service name for ports and routes, the container for frpc; the
  // route store's own inside it) after reading that again, and sets their
  // RepairOutcome; appends an audit entry (action "repair") for each one fixed. Once `stop` is
  // set, the repair in progress ends and the rest stay kNotTried.
  void Repair(std::vector<Finding>& findings, const std::atomic<bool>* stop = nullptr);

 private:
  base::Result<Reading> read();
  ContainerReading readContainer(const std::string& name, std::string state) const;

  base::Status repairStrandedPort(const Finding& finding, bool& gone);
  base::Status repairPortNotHeld(const Finding& finding, bool& gone);
  base::Status repairRoute(const Finding& finding, bool& gone);
  base::Status repairOrphanRoute(const Finding& finding, bool& gone);
  base::Status repairContainer(const Finding& finding, bool& gone);
  void audit(const Finding& finding);

  Deployer& deployer;
  const PortPool& portPool;
  const frpc::FRPCManager& frpcManager;
  routes::RouteStore& routeStore;
  incus::Executor& executor;
  std::shared_ptr<db::Store> db;
  ExposureCheck exposure;
};

// One line for a finding, without a line feed: "KIND NAMES: DETAIL; fix: ACTION".
std::string FindingLine(const Finding& finding);

// {"findings":[{"kind":...,"names":[...],"action":...,"fixed":...},...]} and a line feed.
std::string FindingsJson(std::span<const Finding> findings);

// "1 inconsistency found; run tunnelsmith doctor --fix", "2 inconsistencies found; ...".
std::string Summary(size_t count);

// The read-only doctor's verdict for a start-up log: the summary when it finds something, empty
// when it finds nothing. Errors: Examine's.
base::Result<std::string> StartupSummary(Doctor& doctor);

}  // namespace tunnelsmith::core
