// register: the client of the registration endpoint, run on another machine.
#include "cmd/commands.h"
#include "internal/log/logger.h"

namespace tunnelsmith::cmd {

cli::Command NewRegisterCommand(const config::Config& config) {
  cli::Command c;
  c.use = "register SERVICE_NAME";
  c.short_description = "Register service to central server";
  c.long_description =
      "Register this service to the central FRP management server for automatic deployment";
  c.exact_args = 1;
  c.flags = {
      {"server", 's', cli::FlagType::kString, "Central server URL (required)", true},
      {"container", 'c', cli::FlagType::kString, "Container name (required)", true},
      {"domain", 'd', cli::FlagType::kString, "Domain name (required)", true},
      {"port", 'p', cli::FlagType::kInt, "Local port in container (required)", true},
  };
  c.action = [&config](const cli::Invocation&) {
    (void)config;
    log::Fatal("register: not implemented yet");
  };
  return c;
}

}  // namespace tunnelsmith::cmd
