#include "cmd/assembly.h"

#include <utility>

#include "internal/log/logger.h"

namespace tunnelsmith::cmd {

std::string DatabasePath(const config::Config& config) {
  std::string path = config.GetString("database.path");
  // SQLite would open a private temporary database that vanishes with the process.
  if (path.empty()) {
    log::Fatal("Failed to connect database: database.path is empty: set it in the configuration");
  }
  return path;
}

db::Database OpenDatabase(const config::Config& config) {
  auto database = db::NewDatabase(DatabasePath(config));
  if (!database) log::Fatalf("Failed to connect database: {}", database.error().message());
  return std::move(*database);
}

Assembly Assemble(const config::Config& config) {
  Assembly a{.database = OpenDatabase(config)};
  a.executor = incus::NewExecutor();
  a.portPool = core::NewPortPool(a.database);
  a.frpcManager = core::NewFRPCManager(
      a.executor, config.GetString("frp.server_addr"), config.GetInt("frp.server_port"),
      config.GetString("frp.token"), config.GetString("frp.download_base"));
  a.traefikManager = core::NewTraefikManager(config.GetString("traefik.config_path"),
                                             config.GetString("traefik.host_ip"));
  a.deployer = core::NewDeployer(*a.portPool, *a.frpcManager, *a.traefikManager, a.database);
  return a;
}

}  // namespace tunnelsmith::cmd
