// The operator commands. Each factory returns the command's table entry; its action reads the
// configuration, which the entry point loads before any action runs.
#pragma once

#include "internal/cli/command.h"
#include "internal/config/config.h"

namespace tunnelsmith::cmd {

cli::Command NewInitCommand(const config::Config& config);
cli::Command NewPortsCommand(const config::Config& config);
cli::Command NewDeployCommand(const config::Config& config);
cli::Command NewListCommand(const config::Config& config);
cli::Command NewDeleteCommand(const config::Config& config);
cli::Command NewDoctorCommand(const config::Config& config);
cli::Command NewServeCommand(const config::Config& config);
cli::Command NewRegisterCommand(const config::Config& config);
cli::Command NewCheckCommand(const config::Config& config);
cli::Command NewBackupCommand(const config::Config& config);
cli::Command NewRestoreCommand(const config::Config& config);
cli::Command NewTokenCommand(const config::Config& config);
cli::Command NewRemoteCommand(const config::Config& config);
cli::Command NewAccessCommand(const config::Config& config);
cli::Command NewPlanCommand(const config::Config& config);
cli::Command NewApplyCommand(const config::Config& config);
cli::Command NewExportCommand(const config::Config& config);
cli::Command NewStoreCommand(const config::Config& config);

}  // namespace tunnelsmith::cmd
