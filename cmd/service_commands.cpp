// deploy, list and delete: thin shells around the deployer.
#include "cmd/commands.h"
#include "internal/log/logger.h"

namespace tunnelsmith::cmd {

cli::Command NewDeployCommand(const config::Config& config) {
  cli::Command c;
  c.use = "deploy SERVICE_NAME";
  c.short_description = "Deploy a new service";
  c.exact_args = 1;
  c.flags = {
      {"container", 'c', cli::FlagType::kString, "Container name (required)", true},
      {"domain", 'd', cli::FlagType::kString, "Domain name (required)", true},
      {"port", 'p', cli::FlagType::kInt, "Local port in container (required)", true},
  };
  c.action = [&config](const cli::Invocation&) {
    (void)config;
    log::Fatal("deploy: not implemented yet");
  };
  return c;
}

cli::Command NewListCommand(const config::Config& config) {
  cli::Command c;
  c.use = "list";
  c.short_description = "List all services";
  c.action = [&config](const cli::Invocation&) {
    (void)config;
    log::Fatal("list: not implemented yet");
  };
  return c;
}

cli::Command NewDeleteCommand(const config::Config& config) {
  cli::Command c;
  c.use = "delete SERVICE_NAME";
  c.short_description = "Delete a service";
  c.exact_args = 1;
  c.action = [&config](const cli::Invocation&) {
    (void)config;
    log::Fatal("delete: not implemented yet");
  };
  return c;
}

}  // namespace tunnelsmith::cmd
