// init and ports: create the database and fill the port pool; print the pool's statistics.
#include "cmd/commands.h"
#include "internal/log/logger.h"

namespace tunnelsmith::cmd {

cli::Command NewInitCommand(const config::Config& config) {
  cli::Command c;
  c.use = "init";
  c.short_description = "Initialize database and port pool";
  c.action = [&config](const cli::Invocation&) {
    (void)config;
    log::Fatal("init: not implemented yet");
  };
  return c;
}

cli::Command NewPortsCommand(const config::Config& config) {
  cli::Command c;
  c.use = "ports";
  c.short_description = "Show port pool status";
  c.action = [&config](const cli::Invocation&) {
    (void)config;
    log::Fatal("ports: not implemented yet");
  };
  return c;
}

}  // namespace tunnelsmith::cmd
