// Container execution: runs one bash command inside a named Incus container through the host's
// `incus` client and hands back everything it printed. Knows nothing of what the command does;
// callers build the text and read the output. Every command has a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tunnelsmith::incus {

// How long one command may run before its processes are killed.
struct Timeouts {
  std::chrono::seconds command{120};   // any command (setting incus.timeout)
  std::chrono::seconds download{600};  // a command that downloads (incus.download_timeout)
};

// Where a command runs: "NAME" or "REMOTE:NAME" in the client's current project, or
// "PROJECT/NAME" (and "PROJECT/REMOTE:NAME") in the Incus project PROJECT, which the executor
// passes as `--project PROJECT`. Incus allows '/' neither in project nor in container names.
struct Target {
  std::string Project;  // empty: the client's current project
  std::string Name;     // "NAME" or "REMOTE:NAME"
};
Target ParseTarget(const std::string& target);
// The target of container `name` of Incus project `project` for a client whose current project
// is `current` (an empty project is "default" in both): the bare name when they are the same,
// "PROJECT/NAME" otherwise. With current "default" it is the container's key, the same whatever
// project a client has current.
std::string TargetOf(const std::string& project, const std::string& name,
                     const std::string& current);

// Whether an executor error says the container does not exist (the client's "Instance not
// found"), as opposed to an Incus that cannot be reached or a command that failed.
bool IsContainerGone(const base::Error& error);
// Whether it says the container exists but does not run ("Instance is not running", "Instance is
// frozen"): Incus was reached and answered for the container.
bool IsContainerNotRunning(const base::Error& error);

// An earlier end for one command than the executor's own deadline: the command is killed at
// `deadline` ("timed out after `limit` s", the time-out that deadline came from) or soon after
// `*stop` is set ("stopped").
struct Until {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::seconds limit;
  const std::atomic<bool>* stop = nullptr;
};

// One instance as `incus list` shows it.
struct ContainerInfo {
  std::string Name;
  std::string State;  // "RUNNING", "STOPPED", "FROZEN", "ERROR", ...
};

// One instance with its own configuration keys, as `incus list --format json` shows it.
struct InstanceConfig {
  std::string Name{};
  std::string State{};                          // "Running", "Stopped", ... as the daemon says
  std::map<std::string, std::string> Config{};  // the instance's own keys ("user.x": "1")
};

class Executor {
 public:
  virtual ~Executor() = default;

  // Every instance of the default project, from `incus list --format csv --columns ns` (its
  // standard output alone), in the client's order, at most Timeouts::command. Errors: "failed to
  // list containers: CAUSE", followed by "\nOutput: OUTPUT" when the client printed something; an
  // executor that cannot list (a test stand-in) fails with "failed to list containers: not
  // supported".
  virtual base::Result<std::vector<ContainerInfo>> ListContainers();
  // The same for Incus project `project` (`--project PROJECT`); "" is ListContainers().
  // Executors that know no projects (test stand-ins) list as ListContainers() does.
  virtual base::Result<std::vector<ContainerInfo>> ListContainersIn(const std::string& project) {
    (void)project;
    return ListContainers();
  }

  // Every instance of the client's current project with its own configuration keys (not those
  // of its profiles), from one `incus list --format json` (its standard output alone), in the
  // client's order, at most Timeouts::command. A key whose value is not a text is left out.
  // Errors: "failed to list containers: CAUSE", followed by "\nOutput: OUTPUT" when the client
  // printed something, or "failed to list containers: unreadable answer: ..."; an executor that
  // cannot list fails with "failed to list containers: not supported".
  virtual base::Result<std::vector<InstanceConfig>> ListInstanceConfigs();

  // What the client itself knows, without the daemon: its default remote (`incus remote
  // get-default`), its remotes (`incus remote list --format csv`) and its current project
  // (`incus project get-current`). Executors without a client fail with "not supported".
  struct ClientView {
    std::string DefaultRemote;
    std::vector<std::string> Remotes;
    std::string Project;
  };
  virtual base::Result<ClientView> Client();
  // The client's current project alone (`incus project get-current`); "not supported" without
  // a client.
  virtual base::Result<std::string> CurrentProject();

  // Runs `incus exec <containerName> -- bash -c <command>` with standard input from /dev/null and
  // waits for it to end, at most Timeouts::command. Returns what the process wrote to standard
  // output and standard error, merged in write order and unchanged. Errors:
  //   - a name beginning with '-' (it would read as an option): refused before anything runs;
  //   - anything else: "failed to execute command in container NAME: CAUSE\nOutput: OUTPUT", where
  //     CAUSE is "exit status N", "signal: killed" (and so on), "timed out after N s" or
  //     `exec: "incus": executable file not found in $PATH`, and OUTPUT is what was printed.
  // At the deadline the whole process group of the `incus` child is killed (it runs in a group of
  // its own, so a terminal's Ctrl+C reaches this process only).
  // Safe to call from several threads at once; each call runs its own process.
  virtual base::Result<std::string> ExecuteInContainer(const std::string& containerName,
                                                       const std::string& command) = 0;

  // The same, ending at `until` when that comes before Timeouts::command. Executors without
  // deadlines of their own (test stand-ins) run it as any other command.
  virtual base::Result<std::string> ExecuteInContainerUntil(const std::string& containerName,
                                                            const std::string& command,
                                                            const Until& until) {
    (void)until;
    return ExecuteInContainer(containerName, command);
  }

  // The same, for a command that downloads: it may run for Timeouts::download. Executors without
  // a second deadline run it as any other command.
  // The executor runs it under the time limit inside the container too (`timeout` there), so that
  // nothing it started goes on after the deadline; an end by that limit reads as "timed out
  // after N s".
  virtual base::Result<std::string> ExecuteDownloadInContainer(const std::string& containerName,
                                                               const std::string& command) {
    return ExecuteInContainer(containerName, command);
  }

  // Runs the command as ExecuteInContainer does but hands back only what it wrote on standard
  // output, for callers that parse the answer (a greeting the client prints on standard error is
  // never part of it). Errors are ExecuteInContainer's, both streams included. Executors without
  // separate streams run it as any other command.
  virtual base::Result<std::string> ReadFromContainer(const std::string& containerName,
                                                      const std::string& command) {
    return ExecuteInContainer(containerName, command);
  }
  // The same, ending at `until` as ExecuteInContainerUntil does.
  virtual base::Result<std::string> ReadFromContainerUntil(const std::string& containerName,
                                                           const std::string& command,
                                                           const Until& until) {
    return ExecuteInContainerUntil(containerName, command, until);
  }

  // ExecuteInContainer with `input` as the command's standard input: all of it is sent, then the
  // input is closed (the command reads its end), while the output is read. This is how a text
  // holding a secret reaches a container: a command line can be read by every user of the host
  // (/proc/PID/cmdline) and is limited to 128 KiB, standard input is neither. A command that
  // stops reading early gets no more, without an error of its own; its exit status tells.
  virtual base::Result<std::string> ExecuteWithInput(const std::string& containerName,
                                                     const std::string& command,
                                                     const std::string& input) = 0;

  // Kills the process group of every command running now (the process is about to end: a
  // second Ctrl+C). Their calls then fail as killed. Executors that start no processes do nothing.
  virtual void KillRunning() {}
};

// The instances of `incus list --format json` output (see ListInstanceConfigs).
base::Result<std::vector<InstanceConfig>> ParseInstanceConfigs(std::string_view json);

// The executor that runs the real `incus` found on PATH.
std::unique_ptr<Executor> NewExecutor(Timeouts timeouts = {});

}  // namespace tunnelsmith::incus
