// Program entry: the command tree of tunnelsmith and the configuration it loads before a command
// runs.
#include <string>
#include <vector>

#include "cmd/assembly.h"
#include "cmd/commands.h"
#include "cmd/json_failure.h"
#include "internal/base/version.h"
#include "internal/cli/command.h"
#include "internal/config/config.h"
#include "internal/db/trace.h"
#include "internal/log/logger.h"

int main(int argc, char** argv) {
  using namespace tunnelsmith;

  config::Config config;

  cli::Command rootCmd;
  rootCmd.use = "tunnelsmith";
  rootCmd.short_description = "Tunnelsmith - Automated FRP deployment tool";
  rootCmd.long_description =
      "A tool to manage FRP Client deployments and Traefik configurations automatically.";
  rootCmd.version = std::string(base::Version());
  rootCmd.persistent_flags = {{"config", '\0', cli::FlagType::kString,
                               "config file (default is ./config/config.yaml)", false}};
  rootCmd.commands = {
      cmd::NewInitCommand(config),   cmd::NewDeployCommand(config),   cmd::NewListCommand(config),
      cmd::NewDeleteCommand(config), cmd::NewDoctorCommand(config),   cmd::NewPortsCommand(config),
      cmd::NewServeCommand(config),  cmd::NewRegisterCommand(config), cmd::NewCheckCommand(config),
      cmd::NewBackupCommand(config), cmd::NewRestoreCommand(config),  cmd::NewTokenCommand(config),
      cmd::NewRemoteCommand(config), cmd::NewAccessCommand(config),   cmd::NewPlanCommand(config),
      cmd::NewApplyCommand(config),  cmd::NewExportCommand(config),
      cmd::NewStoreCommand(config),
  };

  // Before a command of this tool runs (not help or completion, which read no settings): the
  // file an operator names must load, and one found by the search that does not is named.
  // The groups (token, remote) have no action of their own: their subcommands get the check.
  std::vector<cli::Command*> runnable;
  for (cli::Command& command : rootCmd.commands) {
    runnable.push_back(&command);
    for (cli::Command& sub : command.commands) runnable.push_back(&sub);
  }
  for (cli::Command* command : runnable) {
    if (!command->action) continue;
    command->action = [&config, action = std::move(command->action)](const cli::Invocation& i) {
      if (const auto& problem = config.Problem(); problem && problem->named) {
        if (i.GetBool("json")) cmd::FailuresAsJson(true);
        log::Fatalf("Failed to read config file: {}", problem->message);
      } else if (problem) {
        log::Printf("Warning: failed to read config file: {}", problem->message);
      }
      action(i);
    };
  }

  // Runs before every action, once per invocation.
  auto initConfig = [&config](const cli::Invocation& invocation) {
    const std::string cfgFile = invocation.GetString("config");
    config.Load(cfgFile);
    // With --json, standard output holds one JSON document and nothing else.
    using db::trace::Sink;
    db::trace::SetSink(!cmd::DatabaseTrace(config)  ? Sink::kOff
                       : invocation.GetBool("json") ? Sink::kStderr
                                                    : Sink::kStdout);
  };

  return cli::Execute(std::move(rootCmd), std::vector<std::string>(argv + 1, argv + argc),
                      initConfig);
}
