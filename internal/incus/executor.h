// Container execution: runs one bash command inside a named Incus container through the host's
// `incus` client and hands back everything it printed. Knows nothing of what the command does;
// callers build the text and read the output.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tunnelsmith::incus {

// One instance as `incus list` shows it.
struct ContainerInfo {
  std::string Name;
  std::string State;  // "RUNNING", "STOPPED", "FROZEN", "ERROR", ...
};

class Executor {
 public:
  virtual ~Executor() = default;

  // Every instance of the default project, from `incus list --format csv --columns ns`, in the
  // client's order. Errors: "failed to list containers: CAUSE", followed by "\nOutput: OUTPUT"
  // when the client printed something;
  // an executor that cannot list (a test stand-in) fails with "failed to list containers: not
  // supported".
  virtual base::Result<std::vector<ContainerInfo>> ListContainers();

  // Runs `incus exec <containerName> -- bash -c <command>` with standard input from /dev/null and
  // waits, without a time limit, for it to end. Returns what the process wrote to standard output
  // and standard error, merged in write order and unchanged. Errors:
  //   - a name beginning with '-' (it would read as an option): refused before anything runs;
  //   - anything else: "failed to execute command in container NAME: CAUSE\nOutput: OUTPUT", where
  //     CAUSE is "exit status N", "signal: killed" (and so on) or
  //     `exec: "incus": executable file not found in $PATH`, and OUTPUT is what was printed.
  // Safe to call from several threads at once; each call runs its own process.
  virtual base::Result<std::string> ExecuteInContainer(const std::string& containerName,
                                                       const std::string& command) = 0;
};

// The executor that runs the real `incus` found on PATH.
std::unique_ptr<Executor> NewExecutor();

}  // namespace tunnelsmith::incus
