#include "cmd/assembly.h"

#include <utility>

#include "internal/log/logger.h"

namespace tunnelsmith::cmd {

db::Database OpenDatabase(const config::Config& config) {
  auto database = db::NewDatabase(config.GetString("database.path"));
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

health::Settings HealthSettings(const config::Config& config) {
  health::Settings s;
  const int64_t timeout = config.GetIntOr("health.timeout", 5);
  const int64_t parallel = config.GetIntOr("health.parallel", 8);
  const int64_t retention = config.GetIntOr("health.retention_days", 7);
  if (timeout < 1 || timeout > 3600) {
    log::Fatalf("Invalid health settings: health.timeout must be 1 to 3600 seconds, not {}",
                timeout);
  }
  if (parallel < 1 || parallel > 256) {
    log::Fatalf("Invalid health settings: health.parallel must be 1 to 256, not {}", parallel);
  }
  if (retention < 1 || retention > 3650) {
    log::Fatalf("Invalid health settings: health.retention_days must be 1 to 3650, not {}",
                retention);
  }
  s.timeout = std::chrono::seconds(timeout);
  s.parallel = static_cast<int>(parallel);
  s.retentionDays = static_cast<int>(retention);
  s.apiURL = config.GetString("traefik.api_url");
  s.tls = config.GetBool("health.tls", false);
  s.caFile = config.GetString("health.ca_file");
  s.webhook = config.GetString("health.webhook");
  return s;
}

}  // namespace tunnelsmith::cmd
