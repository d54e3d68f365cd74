// The service assembly: opens the database and builds, once per process, the components that the
// service commands and `serve` share. Each lives as long as the Assembly that owns it.
#pragma once

#include <memory>
#include <string>

#include "internal/config/config.h"
#include "internal/core/deploy.h"
#include "internal/core/frpc_manager.h"
#include "internal/core/port_pool.h"
#include "internal/core/traefik_manager.h"
#include "internal/db/database.h"
#include "internal/health/state.h"
#include "internal/incus/executor.h"

namespace tunnelsmith::cmd {

// Members are built in this order and torn down in the reverse one; the deployer refers to the
// three components before it, which therefore outlive it.
struct Assembly {
  db::Database database{};
  std::shared_ptr<incus::Executor> executor{};
  std::unique_ptr<core::PortPool> portPool{};
  std::unique_ptr<core::FRPCManager> frpcManager{};
  std::unique_ptr<core::TraefikManager> traefikManager{};
  std::unique_ptr<core::Deployer> deployer{};
};

// The setting database.path; when it is empty, logs "Failed to connect database: database.path
// is empty: ..." and ends the process with status 1.
std::string DatabasePath(const config::Config& config);

// Opens the database at DatabasePath; on failure logs "Failed to connect database: ..." and ends
// the process with status 1.
db::Database OpenDatabase(const config::Config& config);

// Opens the database (as OpenDatabase) and builds the executor (incus.timeout,
// incus.download_timeout), the port pool, the frpc manager (frp.server_addr, frp.server_port,
// frp.token, frp.download_base, deploy.verify, deploy.verify_timeout, traefik.host_ip), the
// Traefik manager (traefik.config_path, traefik.host_ip) and the deployer. A time limit that is
// not a whole number of seconds above 0, or a deploy.verify that is neither true nor false, ends
// the process with status 1 before anything is opened.
Assembly Assemble(const config::Config& config);

// Setting database.trace: whether the statement trace is on; only false, 0, no and off turn it
// off.
bool DatabaseTrace(const config::Config& config);

// The health.* settings (health.interval, health.timeout, health.parallel,
// health.retention_days, health.tls, health.ca_file, health.webhook) and traefik.api_url, with
// their defaults; a value that is not a whole number in its range, or a health.tls that is
// neither true nor false, ends the process with status 1 ("Invalid setting KEY "VALUE": ...").
health::Settings HealthSettings(const config::Config& config);

// The executor of the container probes: every command is killed at the health time-out.
std::shared_ptr<incus::Executor> HealthExecutor(const health::Settings& settings);

}  // namespace tunnelsmith::cmd
