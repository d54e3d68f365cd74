// serve: builds the whole component stack and runs the web server until the process is killed.
#include "cmd/commands.h"
#include "internal/log/logger.h"

namespace tunnelsmith::cmd {

cli::Command NewServeCommand(const config::Config& config) {
  cli::Command c;
  c.use = "serve";
  c.short_description = "Start web server";
  c.action = [&config](const cli::Invocation&) {
    (void)config;
    log::Fatal("serve: not implemented yet");
  };
  return c;
}

}  // namespace tunnelsmith::cmd
