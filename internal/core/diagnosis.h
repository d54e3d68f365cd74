// The doctor's diagnosis: what the four places a deployment writes (ports, services, route
// store, containers) say, read at one time, and the findings where they disagree. Nothing here
// reads or changes anything; the managers only say what a deployment writes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/findings.h"
#include "internal/db/records.h"
#include "internal/db/service_protocols.h"
#include "internal/frpc/frpc_manager.h"
#include "internal/routes/route_store.h"

namespace tunnelsmith::core {

// The state `incus list` gives a running container.
inline constexpr std::string_view kRunning = "RUNNING";

// What a container holds, as the doctor reads it.
struct ContainerReading {
  std::string State{};  // as listed ("RUNNING", "STOPPED", ...); empty: not listed
  std::optional<frpc::FRPCInspection> FRPC{};  // for running containers that could be read
  std::string Error{};                         // why a running container could not be read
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
  // The protocols of the services that are not HTTP, by service id (db::ServiceProtocols).
  std::map<uint64_t, db::ServiceProtocol> Protocols{};
  // The stored access options by service id (StoredAccess); a service without them has none.
  std::map<uint64_t, routes::AccessOptions> Access{};
};

// The findings of one reading, in the order repairs run: ports, routes, containers. The managers
// say what a deployment writes (backend URLs, frpc.ini text); nothing is read through them.
std::vector<Finding> Diagnose(const Reading& reading, const routes::RouteStore& routes,
                              const frpc::FRPCManager& frpc);

// The findings of one container; `services` are its stored services in ID order, `owner` this
// database's id (Reading::Owner).
std::vector<Finding> DiagnoseContainer(
    const std::string& name, const ContainerReading* c,
    const std::vector<const db::Service*>& services, const frpc::FRPCManager& frpc,
    std::string_view owner, const std::map<uint64_t, db::ServiceProtocol>& protocols = {});

// How the entries of a stored service differ from what its deployment wrote (the comparison is
// routes::CompareRoute); nothing when they match, and nothing for a tcp or udp service, which
// has no route.
std::optional<Finding> CheckRoute(const routes::RouteEntry* entry, const db::Service& s,
                                  const routes::RouteStore& routes,
                                  const routes::AccessOptions& access = {},
                                  const db::ServiceProtocol& protocol = {});

// Whether the port row is "used" by exactly this service.
bool Holds(const db::Port& row, const db::Service& service);

}  // namespace tunnelsmith::core
