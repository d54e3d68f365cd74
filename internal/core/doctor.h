// The doctor: reads the four places a deployment writes (the `ports` and `services` tables, the
// route store and the containers; doctor.cpp), lists where they disagree as findings
// (diagnosis.h, findings.h), and repairs what can be repaired through the deployer's own
// operations and under its locks (doctor_repair.cpp).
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
#include <vector>

#include "internal/base/error.h"
#include "internal/core/deploy.h"
#include "internal/core/diagnosis.h"
#include "internal/core/findings.h"
#include "internal/core/port_pool.h"
#include "internal/db/records.h"
#include "internal/db/store.h"
#include "internal/frpc/frpc_manager.h"
#include "internal/incus/executor.h"
#include "internal/routes/route_store.h"

namespace tunnelsmith::core {

// Where the doctor looks for public ports that answer around Traefik: the addresses, and the
// probe (true when host:port accepts a TCP connection). Without addresses nothing is probed.
struct ExposureCheck {
  std::vector<std::string> hosts{};
  std::function<bool(const std::string& host, int64_t port)> accepts{};
};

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

// The read-only doctor's verdict for a start-up log: the summary when it finds something, empty
// when it finds nothing. Errors: Examine's.
base::Result<std::string> StartupSummary(Doctor& doctor);

}  // namespace tunnelsmith::core
