#include "internal/core/doctor.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <utility>

#include "internal/db/service_projects.h"
#include "internal/db/service_protocols.h"
#include "internal/frpc/port_guard.h"

namespace tunnelsmith::core {

using frpc::FRPCInspection;
using frpc::FRPCManager;
using routes::RouteEntry;
using routes::RouteStore;

namespace {

using base::Fail;
using base::Result;
using base::Wrap;

constexpr size_t kReaders = 4;        // containers read at the same time
constexpr size_t kLookupBatch = 500;  // ports per "IN" list, well below SQLite's variable limit

}  // namespace

Doctor::Doctor(Deployer& deployer, const PortPool& portPool, const FRPCManager& frpcManager,
               RouteStore& routeStore, incus::Executor& executor, std::shared_ptr<db::Store> db,
               ExposureCheck exposure)
    : deployer(deployer),
      portPool(portPool),
      frpcManager(frpcManager),
      routeStore(routeStore),
      executor(executor),
      db(std::move(db)),
      exposure(std::move(exposure)) {}

Result<std::vector<Finding>> Doctor::Examine() {
  Result<Reading> reading = read();
  if (!reading) return Fail(std::move(reading).error());
  return Diagnose(*reading, routeStore, frpcManager);
}

Result<Reading> Doctor::read() {
  Reading r;
  // frpc.ini's admin password, which the comparison computes, is a keyed hash.
  if (base::Status crypto = frpc::RequireGuardCrypto(); !crypto) {
    return Fail(Wrap("failed to compute frpc.ini", crypto.error()));
  }
  // The routes are read beside the records and the containers: for a large Traefik file the
  // reading is as long as the records' (the entries are needed only for the comparison).
  std::future<Result<std::vector<RouteEntry>>> routes =
      std::async(std::launch::async, [this] { return routeStore.ListEntries(); });
  // So is the list of containers, which depends on nothing read here.
  std::future<Result<std::vector<incus::ContainerInfo>>> listing =
      std::async(std::launch::async, [this] { return executor.ListContainers(); });
  Result<std::vector<db::Service>> services = db->Find<db::Service>({.order = "id ASC"});
  if (!services) return Fail(Wrap("failed to read the services", services.error()));
  r.Services = std::move(*services);
  Result<std::map<uint64_t, db::ServiceProtocol>> protocols = db::ServiceProtocols(*db);
  if (!protocols) return Fail(std::move(protocols).error());
  r.Protocols = std::move(*protocols);
  Result<std::vector<db::Port>> used = db->Find<db::Port>(
      {.where = {"status = ?", {std::string(db::kPortUsed)}}, .order = "port ASC"});
  if (!used) return Fail(Wrap("failed to read the ports", used.error()));
  for (db::Port& row : *used) r.Ports.emplace(row.Port, std::move(row));
  std::vector<db::Port>().swap(*used);  // moved from, but still as large as the rows
  Result<std::string> owner = frpcManager.Owner(false);
  if (!owner) return Fail(Wrap("failed to read the database's id", owner.error()));
  r.Owner = std::move(*owner);

  // Containers are named by where this client reaches them: outside its current project as
  // "PROJECT/NAME", in the services and in their ports' rows alike.
  Result<std::map<uint64_t, std::string>> projects = db::ServiceProjects(*db);
  if (!projects) return Fail(std::move(projects).error());
  Result<std::map<uint64_t, routes::AccessOptions>> access = StoredAccess(*db);
  if (!access) return Fail(std::move(access).error());
  r.Access = std::move(*access);
  const std::string current = frpcManager.CurrentProject();
  const std::map<std::string, std::string> renamed = ApplyProjects(r.Services, *projects, current);
  const auto rename = [&renamed](db::Port& row) {
    const auto target = renamed.find(row.ServiceName);
    if (target != renamed.end() && incus::ParseTarget(target->second).Name == row.ContainerName) {
      row.ContainerName = target->second;
    }
  };
  for (auto& [port, row] : r.Ports) rename(row);
  std::set<std::string> otherProjects;
  for (const db::Service& s : r.Services) {
    const incus::Target target = incus::ParseTarget(s.ContainerName);
    if (!target.Project.empty()) otherProjects.insert(target.Project);
  }

  Result<std::vector<incus::ContainerInfo>> listed = listing.get();
  if (!listed) return Fail(std::move(listed).error());
  for (const std::string& project : otherProjects) {
    Result<std::vector<incus::ContainerInfo>> more = executor.ListContainersIn(project);
    if (!more) return Fail(std::move(more).error());
    for (incus::ContainerInfo& c : *more) {
      listed->push_back({incus::TargetOf(project, c.Name, current), std::move(c.State)});
    }
  }
  std::map<std::string, std::string, std::less<>> states;
  for (incus::ContainerInfo& c : *listed) states[c.Name] = std::move(c.State);
  // Named by a service or a used port, or running (and so perhaps left with an frpc unit).
  std::set<std::string, std::less<>> names;
  for (const db::Service& s : r.Services) names.insert(s.ContainerName);
  for (const auto& [port, row] : r.Ports) {
    if (row.Status == db::kPortUsed && !row.ContainerName.empty()) names.insert(row.ContainerName);
  }
  for (const auto& [name, state] : states) {
    if (state == kRunning) names.insert(name);
  }
  std::vector<std::string> running;
  for (const std::string& name : names) {
    const auto state = states.find(name);
    if (state == states.end()) {
      r.Containers[name] = {};
    } else if (state->second != kRunning) {
      r.Containers[name] = {.State = state->second};
    } else {
      running.push_back(name);
    }
  }
  std::vector<ContainerReading> readings(running.size());
  std::atomic<size_t> next = 0;
  auto work = [&] {
    for (size_t i = next++; i < running.size(); i = next++) {
      readings[i] = readContainer(running[i], std::string(kRunning));
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t i = 1; i < std::min(kReaders, running.size()); ++i) helpers.emplace_back(work);
    work();
  }
  for (size_t i = 0; i < running.size(); ++i) r.Containers[running[i]] = std::move(readings[i]);

  if (Result<std::vector<RouteEntry>> read = routes.get()) {
    r.Routes = std::move(*read);
  } else {
    r.RoutesError = read.error().message();
  }
  // The rows of the other ports that matter: those of the services and of backends of this host
  // (none of them used: the used ones are read above, and only those name containers).
  std::set<int64_t> wanted;
  for (const db::Service& s : r.Services) wanted.insert(s.RemotePort);
  if (r.Routes) {
    for (const RouteEntry& entry : *r.Routes) {
      for (const std::string& url : entry.URLs) {
        if (auto port = routeStore.PortOfBackendURL(url)) wanted.insert(*port);
      }
    }
  }
  std::erase_if(wanted, [&](int64_t port) { return r.Ports.contains(port); });
  for (auto it = wanted.begin(); it != wanted.end();) {
    db::Value::List batch;
    for (; it != wanted.end() && batch.size() < kLookupBatch; ++it) batch.emplace_back(*it);
    Result<std::vector<db::Port>> rows =
        db->Find<db::Port>({.where = {"port IN ?", {db::Value(std::move(batch))}}});
    if (!rows) return Fail(Wrap("failed to read the ports", rows.error()));
    for (db::Port& row : *rows) {
      rename(row);
      r.Ports.emplace(row.Port, std::move(row));
    }
  }

  if (!exposure.hosts.empty() && exposure.accepts) {
    std::vector<std::string> found(r.Services.size());
    std::atomic<size_t> nextService = 0;
    auto probe = [&] {
      for (size_t i = nextService++; i < r.Services.size(); i = nextService++) {
        // A raw service's public port is its address: open to all on purpose.
        if (db::ProtocolOf(r.Protocols, r.Services[i].ID).IsRaw()) continue;
        for (const std::string& host : exposure.hosts) {
          if (!exposure.accepts(host, r.Services[i].RemotePort)) continue;
          const bool v6 = host.find(':') != std::string::npos && !host.starts_with('[');
          found[i] = fmt::format("{}:{}", v6 ? "[" + host + "]" : host, r.Services[i].RemotePort);
          break;
        }
      }
    };
    {
      std::vector<std::jthread> helpers;
      for (size_t i = 1; i < std::min(kReaders, r.Services.size()); ++i)
        helpers.emplace_back(probe);
      probe();
    }
    for (size_t i = 0; i < r.Services.size(); ++i) {
      if (!found[i].empty()) r.Exposed.emplace_back(r.Services[i].Name, found[i]);
    }
  }
  return r;
}

ContainerReading Doctor::readContainer(const std::string& name, std::string state) const {
  ContainerReading reading{.State = std::move(state)};
  Result<FRPCInspection> inspection = frpcManager.Inspect(name);
  if (inspection) {
    reading.FRPC = std::move(*inspection);
  } else {
    reading.Error = inspection.error().message();
  }
  return reading;
}

Result<std::string> StartupSummary(Doctor& doctor) {
  Result<std::vector<Finding>> findings = doctor.Examine();
  if (!findings) return Fail(std::move(findings).error());
  if (findings->empty()) return std::string();
  return Summary(findings->size());
}

}  // namespace tunnelsmith::core
