// A small command tree shaped like the program's own, for the parser's unit tests.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/cli/command.h"

namespace tunnelsmith::cli::testing {

inline Command MakeCommand(std::string use, std::string short_description, bool runnable = true,
                           std::optional<int> exact_args = std::nullopt,
                           std::vector<FlagSpec> flags = {}) {
  Command c;
  c.use = std::move(use);
  c.short_description = std::move(short_description);
  c.exact_args = exact_args;
  c.flags = std::move(flags);
  if (runnable) c.action = [](const Invocation&) {};
  return c;
}

// root "app" (persistent --config) with init, deploy SERVICE_NAME (-c, -d, -p required), list,
// delete SERVICE_NAME and "shell" with the subcommands zsh and bash. Actions do nothing.
inline Command FixtureTree() {
  Command root = MakeCommand("app", "App", false);
  root.persistent_flags = {{"config", '\0', FlagType::kString, "config file", false}};
  Command shell = MakeCommand("shell", "Shell scripts", false);
  shell.commands = {MakeCommand("zsh", "For zsh"), MakeCommand("bash", "For bash")};
  root.commands = {
      MakeCommand("init", "Initialize"),
      MakeCommand("deploy SERVICE_NAME", "Deploy a new service", true, 1,
                  {{"container", 'c', FlagType::kString, "Container name", true},
                   {"domain", 'd', FlagType::kString, "Domain name", true},
                   {"port", 'p', FlagType::kInt, "Local port", true}}),
      MakeCommand("list", "List all services"),
      MakeCommand("delete SERVICE_NAME", "Delete a service", true, 1),
      std::move(shell),
  };
  return root;
}

}  // namespace tunnelsmith::cli::testing
