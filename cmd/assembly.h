// The service assembly: opens the database and builds, once per process, the components that the
// service commands and `serve` share. Each lives as long as the Assembly that owns it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/core/deploy.h"
#include "internal/core/port_pool.h"
#include "internal/db/database.h"
#include "internal/frpc/frpc_manager.h"
#include "internal/health/state.h"
#include "internal/incus/executor.h"
#include "internal/routes/route_store.h"

namespace tunnelsmith::cmd {

// Members are built in this order and torn down in the reverse one; the deployer refers to the
// three components before it, which therefore outlive it. `routeStore` is the Traefik file, Redis
// or nothing, as traefik.provider says.
struct Assembly {
  // The port guard's key while frp.port_guard is on; never logged or printed.
  std::optional<std::string> guardKey{};
  db::Database database{};
  std::shared_ptr<incus::Executor> executor{};
  std::unique_ptr<core::PortPool> portPool{};
  std::unique_ptr<frpc::FRPCManager> frpcManager{};
  std::unique_ptr<routes::RouteStore> routeStore{};
  std::unique_ptr<core::Deployer> deployer{};
};

// The setting database.path (empty while database.driver is postgres); when it is empty, logs "Failed to connect database: database.path
// is empty: ..." and ends the process with status 1.
std::string DatabasePath(const config::Config& config);

// Where the store lives: database.driver ("sqlite", the default, or "postgres"), then
// database.path (DatabasePath) or database.url. Another driver ends the process with status 1
// ("Invalid setting ..."), an empty database.url with "Failed to connect database: database.url
// is empty: ...". The url is never logged or printed: it may hold a password.
db::StoreAddress StoreAddressOf(const config::Config& config);
// Whether database.driver is postgres.
bool OnPostgres(const config::Config& config);

// Setting `key` as a switch (true, 1, yes, on / false, 0, no, off, in any case): unset is
// `fallback`; anything else ends the process with "Invalid setting".
bool Switch(const config::Config& config, std::string_view key, bool fallback = false);

// Opens the database of StoreAddressOf; on failure logs "Failed to connect database: ..." and ends
// the process with status 1.
db::Database OpenDatabase(const config::Config& config);

// Whether a command may write frpc.ini into containers (deploy, delete, serve, repairs). Such a
// command needs frp.guard_key while frp.port_guard is on; a read-only one does not.
enum class Writes { kNo, kYes };

// The port guard's key: nullopt while frp.port_guard is off. A frp.port_guard that is neither true
// nor false, or (for `writes`) an empty frp.guard_key while the guard is on, ends the process with
// status 1 and a message naming the settings (never the key).
std::optional<std::string> GuardKey(const config::Config& config, Writes writes);

// What works in the containers, as Assemble builds it but without opening the database: the
// executor (incus.timeout, incus.download_timeout) and the frpc manager (frp.*, deploy.verify,
// deploy.verify_timeout, traefik.host_ip, the guard key of GuardKey(config, writes)). Settings
// that cannot work end the process with status 1, as in Assemble.
struct ContainerParts {
  std::shared_ptr<incus::Executor> executor{};
  std::unique_ptr<frpc::FRPCManager> frpcManager{};
};
ContainerParts AssembleContainerParts(const config::Config& config, Writes writes);

// Opens the database (as OpenDatabase) and builds the executor (incus.timeout,
// incus.download_timeout), the port pool, the frpc manager (frp.server_addr, frp.server_port,
// frp.token, frp.download_base, deploy.verify, deploy.verify_timeout, traefik.host_ip, and the
// guard key of GuardKey(config, writes)), the route store (RouteStoreOf) and the deployer. A time
// limit that is not a whole number of seconds above 0, a deploy.verify that is neither true nor
// false, or route store settings that RouteStoreOf refuses end the process with status 1 before
// anything is opened.
Assembly Assemble(const config::Config& config, Writes writes = Writes::kYes);

// What a command asks of Assemble beyond the defaults.
struct Needs {
  Writes writes = Writes::kYes;
  // A command that must never create or change a file (a dry run, the read-only doctor) opens
  // only a database that exists; a missing one ends the process with status 1 and "Failed to
  // connect database: open PATH: no such file or directory: ...".
  bool existingDatabase = false;
  // When set, the frp settings (FRPCManager::CheckSettings) are checked before the database is
  // opened, and a bad one ends the process with status 1 and "<frpFailure>: invalid frp
  // settings: ...", the text the operation itself would give.
  std::string_view frpFailure{};
};

// Assemble with `needs`: every setting is checked before the database is opened, so a typo
// leaves no new file behind.
Assembly Assemble(const config::Config& config, const Needs& needs);

// For a command that runs once and ends (deploy, delete), which may read and rewrite a large
// Traefik file: the heap grows once by 128 MiB of address space that the kernel may back with
// huge pages, and memory freed is kept rather than handed back. A page fault for every 4 kB of
// the file's tree was most of such a deployment's time.
void KeepFreedMemory();

// The frp release the containers get: frp.version (MAJOR.MINOR.PATCH, default 0.52.0) and
// frp.config_format (ini or toml; default ini up to 0.52.0 and toml after it). A malformed version,
// another format, or toml for a release before 0.52.0 ends the process with status 1 and
// "Invalid setting KEY "VALUE": ...".
frpc::FRPCRelease ReleaseSettings(const config::Config& config);

// The route store that traefik.provider names: "file" or unset, the Traefik file
// (traefik.config_path); "redis", Redis (traefik.redis.addr, .password, .db, .root_key, .timeout);
// "none", nothing (Traefik reads the HTTP endpoint of serve). Backend URLs use traefik.host_ip.
// Any other provider, or Redis settings that cannot work, end the process with status 1 and
// "Invalid setting KEY "VALUE": ...".
std::unique_ptr<routes::RouteStore> RouteStoreOf(const config::Config& config);

// How Traefik's API names the provider of the routes, after traefik.provider: "file" (also
// for a value RouteStoreOf refuses), "redis", or "http" for none (Traefik polls GET /api/traefik).
std::string TraefikProviderName(const config::Config& config);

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
