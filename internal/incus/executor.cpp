#include "internal/incus/executor.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/file_descriptor.h"
#include "internal/base/strings.h"

extern char** environ;

namespace tunnelsmith::incus {
namespace {

using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;

constexpr std::string_view kProgram = "incus";
// How long `timeout` in the container waits after its signal before it kills, and how much longer
// the client then has to report the end.
constexpr std::chrono::seconds kKillAfter{3};
constexpr std::chrono::seconds kReportGrace{5};

// `word` in single quotes for bash.
std::string ShellQuote(std::string_view word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// The process groups of the commands running now, each led by an unreaped child, so that they can
// all be killed at once.
class RunningGroups {
 public:
  void Add(pid_t leader) {
    std::lock_guard lock(mu_);
    leaders_.insert(leader);
  }
  void Remove(pid_t leader) {
    std::lock_guard lock(mu_);
    leaders_.erase(leader);
  }
  // Held while killing, so no leader is reaped (and its number reused) meanwhile.
  void KillAll() {
    std::lock_guard lock(mu_);
    for (pid_t leader : leaders_) ::kill(-leader, SIGKILL);
  }

 private:
  std::mutex mu_;
  std::set<pid_t> leaders_;  // guarded by mu_
};

// Owns the file actions and attributes of one posix_spawn call.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child gets `outputFd` as standard output and `errorFd` as standard error (the duplicates
  // lose close-on-exec; both may be the same), `inputFd` as standard input (/dev/null when it is
  // -1), and nothing above 2, so it never inherits a
  // descriptor some library opened without close-on-exec. It starts with no blocked signals and
  // SIGPIPE at its default, whatever this process set for itself, and leads a process group of its
  // own, so that everything it starts can be killed at once. Returns 0 or an errno value.
  int Configure(int outputFd, int errorFd, int inputFd = -1) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, outputFd, STDOUT_FILENO)) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, errorFd, STDERR_FILENO)) return rc;
    if (inputFd >= 0) {
      if (int rc = posix_spawn_file_actions_adddup2(&actions_, inputFd, STDIN_FILENO)) return rc;
    } else if (int rc = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null",
                                                         O_RDONLY, 0)) {
      return rc;
    }
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1)) return rc;
    if (int rc = posix_spawnattr_setsigmask(&attributes_, &none)) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attributes_, &pipeOnly)) return rc;
    if (int rc = posix_spawnattr_setpgroup(&attributes_, 0)) return rc;
    return posix_spawnattr_setflags(
        &attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// The first executable regular file named `program` in the PATH folders (an empty entry meaning the
// working directory), or nothing when there is none or PATH is unset or empty.
std::optional<std::string> LookPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || *path == '\0') return std::nullopt;
  std::string_view rest = path;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, program);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// "exit status 2", "signal: killed", "signal: segmentation fault (core dumped)".
std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  int sig = WTERMSIG(status);
  const char* description = sigdescr_np(sig);
  std::string text = description != nullptr ? description : fmt::format("signal {}", sig);
  base::LowerFirst(text);
  return fmt::format("signal: {}{}", text, WCOREDUMP(status) ? " (core dumped)" : "");
}

// Appends what arrives on `fd` (and on `errorFd` when it is not -1) to `output` in arrival order
// until the end of both pipes, `deadline` or, when `stop` is given, soon after it is set; what
// comes on `fd` alone also goes to `stdoutOnly` when it is set. Meanwhile `input` is sent to
// `inputFd`, which is closed once all is sent, or once the child no longer takes it (it ended, or
// closed its standard input): what the child did with its input shows in its exit status.
// Returns false at the deadline or the stop, true at the end of the pipes; `readErrno` is set
// when reading failed.
bool ReadUntil(int fd, int errorFd, std::chrono::steady_clock::time_point deadline,
               std::string& output, std::string* stdoutOnly, int& readErrno,
               const std::atomic<bool>* stop, base::FileDescriptor& inputFd,
               std::string_view input) {
  char buffer[16384];
  size_t sent = 0;
  if (inputFd.get() >= 0 && input.empty()) inputFd.reset();
  // Waits are cut into slices this long while a stop may come.
  const int64_t slice = stop != nullptr ? 100 : 60'000;
  pollfd ready[3] = {{.fd = fd, .events = POLLIN, .revents = 0},
                     {.fd = errorFd, .events = POLLIN, .revents = 0},
                     {.fd = inputFd.get(), .events = POLLOUT, .revents = 0}};
  while (ready[0].fd >= 0 || ready[1].fd >= 0) {
    if (stop != nullptr && stop->load()) return false;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    ready[2].fd = inputFd.get();
    int polled = ::poll(ready, 3, static_cast<int>(std::min<int64_t>(left.count(), slice)));
    if (polled < 0 && errno != EINTR) {
      readErrno = errno;
      return true;
    }
    if (polled <= 0) continue;
    if (ready[2].fd >= 0 && ready[2].revents != 0) {
      // A socket, not a pipe: MSG_NOSIGNAL keeps a child that stopped reading from raising
      // SIGPIPE in this process.
      ssize_t n = ::send(inputFd.get(), input.data() + sent, input.size() - sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || sent == input.size()) inputFd.reset();
    }
    for (int i = 0; i < 2; ++i) {
      pollfd& one = ready[i];
      if (one.fd < 0 || one.revents == 0) continue;
      ssize_t n = ::read(one.fd, buffer, sizeof buffer);
      if (n > 0) {
        output.append(buffer, static_cast<size_t>(n));
        if (stdoutOnly != nullptr && one.fd == fd)
          stdoutOnly->append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        one.fd = -1;
      } else if (errno != EINTR && errno != EAGAIN) {
        readErrno = errno;
        return true;
      }
    }
  }
  return true;
}

// Runs `argv` (argv[0] looked up on PATH) with standard input from /dev/null (or reading `input`
// when given; while it runs, its group is in `running` when given), appending what it
// writes on standard output and standard error to `output`, in arrival order, until it has ended;
// with `stdoutOnly` set, standard output comes on a pipe of its own and also goes there. When
// it is still running (or something it started still holds the pipe) after `timeout`, its whole
// process group is killed. The error is the bare cause ("exit status 1", "timed out after 120 s");
// the caller adds the context.
Status RunMerged(std::vector<std::string> argv, std::chrono::seconds timeout, std::string& output,
                 std::string* stdoutOnly = nullptr, const Until* until = nullptr,
                 const std::string* input = nullptr, RunningGroups* running = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::atomic<bool>* stop = nullptr;
  if (until != nullptr && until->deadline < deadline) {
    deadline = until->deadline;
    timeout = until->limit;
  }
  if (until != nullptr) stop = until->stop;
  std::optional<std::string> program = LookPath(argv[0]);
  if (!program) {
    return Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", argv[0]),
                ErrorKind::kUnavailable);
  }

  // Both ends are close-on-exec, so a child started by another thread at the same time never holds
  // this pipe open (which would keep our read waiting for that unrelated process to end).
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(base::SystemError("pipe", errno));
  base::FileDescriptor readEnd(ends[0]);
  base::FileDescriptor writeEnd(ends[1]);
  base::FileDescriptor errorReadEnd;
  base::FileDescriptor errorWriteEnd;
  if (stdoutOnly != nullptr) {
    if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(base::SystemError("pipe", errno));
    errorReadEnd = base::FileDescriptor(ends[0]);
    errorWriteEnd = base::FileDescriptor(ends[1]);
  }

  // Standard input is a socket rather than a pipe only so that sending to a child that has ended
  // cannot raise SIGPIPE here; both ends close-on-exec, as above.
  base::FileDescriptor inputOurs;
  base::FileDescriptor inputChild;
  if (input != nullptr) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return Fail(base::SystemError("socketpair", errno));
    }
    inputOurs.reset(pair[0]);
    inputChild.reset(pair[1]);
    // The child only reads, this process only writes.
    (void)::shutdown(pair[0], SHUT_RD);
    (void)::shutdown(pair[1], SHUT_WR);
  }

  SpawnSetup setup;
  if (int rc = setup.Configure(writeEnd.get(),
                               stdoutOnly != nullptr ? errorWriteEnd.get() : writeEnd.get(),
                               inputChild.get());
      rc != 0) {
    return Fail(base::SystemError("prepare to start " + argv[0], rc));
  }

  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program->c_str(), setup.actions(), setup.attributes(), args.data(),
                         environ);
  if (rc != 0) return Fail(base::SystemError(fmt::format("exec: \"{}\"", argv[0]), rc));
  if (running != nullptr) running->Add(pid);
  // Only the child may hold the write end now, so the read below ends when the child (and anything
  // it left running with the pipe) has closed it.
  writeEnd.reset();
  errorWriteEnd.reset();
  inputChild.reset();

  int readErrno = 0;
  const bool ended = ReadUntil(readEnd.get(), stdoutOnly != nullptr ? errorReadEnd.get() : -1,
                               deadline, output, stdoutOnly, readErrno, stop, inputOurs,
                               input != nullptr ? std::string_view(*input) : std::string_view());
  inputOurs.reset();
  // Out of the set before it is reaped: the group keeps the child's number only while the child
  // is unreaped, so neither this kill nor KillRunning ever reaches an unrelated process.
  if (running != nullptr) running->Remove(pid);
  if (!ended) ::kill(-pid, SIGKILL);
  // Closed before waiting, so a child still writing after a failed read gets EPIPE instead of
  // blocking on a full pipe forever.
  readEnd.reset();
  errorReadEnd.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(base::SystemError("wait", errno));
  }
  if (!ended && stop != nullptr && stop->load()) return Fail("stopped", ErrorKind::kUnavailable);
  if (!ended) {
    return Fail(fmt::format("timed out after {} s", timeout.count()), ErrorKind::kUnavailable);
  }
  if (readErrno != 0) return Fail(base::SystemError("read output", readErrno));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return Fail(DescribeWaitStatus(status), ErrorKind::kUnavailable);
}

class IncusExecutor final : public Executor {
 public:
  explicit IncusExecutor(Timeouts timeouts) : timeouts_(timeouts) {}

  Result<std::vector<ContainerInfo>> ListContainers() override { return ListContainersIn(""); }

  Result<std::vector<ContainerInfo>> ListContainersIn(const std::string& project) override {
    std::string output;
    std::string listed;
    std::vector<std::string> argv = {std::string(kProgram), "list", "--format", "csv",
                                     "--columns",           "ns"};
    if (!project.empty()) argv.insert(argv.end(), {"--project", project});
    Status run =
        RunMerged(std::move(argv), timeouts_.command, output, &listed, nullptr, nullptr, &running_);
    if (!run) {
      std::string message = fmt::format("failed to list containers: {}", run.error().message());
      if (!output.empty()) message += "\nOutput: " + output;
      return Fail(base::WrapAs(std::move(message), std::move(run).error()));
    }
    std::vector<ContainerInfo> containers;
    std::string_view rest = listed;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // Names hold letters, digits and '-' only, so the first comma ends the name.
      const size_t comma = line.find(',');
      if (line.empty() || comma == 0) continue;
      containers.push_back(
          {std::string(line.substr(0, comma)),
           comma == std::string_view::npos ? "" : std::string(line.substr(comma + 1))});
    }
    return containers;
  }

  Result<std::vector<InstanceConfig>> ListInstanceConfigs() override {
    std::string output;
    std::string listed;
    Status run = RunMerged({std::string(kProgram), "list", "--format", "json"}, timeouts_.command,
                           output, &listed, nullptr, nullptr, &running_);
    if (!run) {
      std::string message = fmt::format("failed to list containers: {}", run.error().message());
      if (!output.empty()) message += "\nOutput: " + output;
      return Fail(base::WrapAs(std::move(message), std::move(run).error()));
    }
    return ParseInstanceConfigs(listed);
  }

  Result<std::string> ExecuteInContainer(const std::string& containerName,
                                         const std::string& command) override {
    return execute(containerName, command, timeouts_.command, false, false);
  }

  Result<std::string> ExecuteInContainerUntil(const std::string& containerName,
                                              const std::string& command,
                                              const Until& until) override {
    return execute(containerName, command, timeouts_.command, false, false, &until);
  }

  Result<std::string> ReadFromContainerUntil(const std::string& containerName,
                                             const std::string& command,
                                             const Until& until) override {
    return execute(containerName, command, timeouts_.command, false, true, &until);
  }

  Result<std::string> ExecuteDownloadInContainer(const std::string& containerName,
                                                 const std::string& command) override {
    return execute(containerName, command, timeouts_.download, true, false);
  }

  Result<std::string> ReadFromContainer(const std::string& containerName,
                                        const std::string& command) override {
    return execute(containerName, command, timeouts_.command, false, true);
  }

  Result<std::string> ExecuteWithInput(const std::string& containerName, const std::string& command,
                                       const std::string& input) override {
    return execute(containerName, command, timeouts_.command, false, false, nullptr, &input);
  }

  void KillRunning() override { running_.KillAll(); }

  Result<std::string> CurrentProject() override { return ask({"project", "get-current"}); }

  Result<ClientView> Client() override {
    ClientView view;
    Result<std::string> remote = ask({"remote", "get-default"});
    if (!remote) return Fail(std::move(remote).error());
    view.DefaultRemote = std::move(*remote);
    Result<std::string> remotes = ask({"remote", "list", "--format", "csv"});
    if (!remotes) return Fail(std::move(remotes).error());
    // "NAME,URL,..." with " (current)" after the default remote's name.
    std::string_view rest = *remotes;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      std::string_view name = line.substr(0, line.find(','));
      if (name.ends_with(" (current)")) name.remove_suffix(10);
      if (!name.empty()) view.Remotes.emplace_back(name);
    }
    Result<std::string> project = ask({"project", "get-current"});
    if (!project) return Fail(std::move(project).error());
    view.Project = std::move(*project);
    return view;
  }

 private:
  // What `incus ARGS` prints on standard output, without its last line break.
  Result<std::string> ask(std::vector<std::string> args) const {
    args.insert(args.begin(), std::string(kProgram));
    std::string output;
    std::string answer;
    std::string shown;
    for (const std::string& arg : args) shown += (shown.empty() ? "" : " ") + arg;
    Status run = RunMerged(std::move(args), timeouts_.command, output, &answer);
    if (!run) {
      std::string message = fmt::format("failed to run {}: {}", shown, run.error().message());
      if (!output.empty()) message += "\nOutput: " + output;
      return Fail(base::WrapAs(std::move(message), std::move(run).error()));
    }
    while (answer.ends_with('\n') || answer.ends_with('\r')) answer.pop_back();
    return answer;
  }

  // `limitInside`: the command runs under `timeout` in the container as well, ending there at the
  // deadline with everything it started; the client gets a little longer to report it.
  Result<std::string> execute(const std::string& containerName, const std::string& command,
                              std::chrono::seconds timeout, bool limitInside, bool stdoutOnly,
                              const Until* until = nullptr, const std::string* input = nullptr) {
    const Target target = ParseTarget(containerName);
    for (const std::string* word : {&target.Project, &target.Name}) {
      if (word->starts_with('-')) {
        return Fail(
            fmt::format("invalid container name \"{}\": must not begin with '-'", containerName),
            ErrorKind::kInvalid);
      }
    }
    std::vector<std::string> argv = {std::string(kProgram), "exec", target.Name};
    if (!target.Project.empty()) argv.insert(argv.end(), {"--project", target.Project});
    argv.insert(argv.end(), {"--", "bash", "-c"});
    std::chrono::seconds deadline = timeout;
    if (limitInside) {
      argv.push_back(fmt::format("exec timeout --kill-after={} {} bash -c {}", kKillAfter.count(),
                                 timeout.count(), ShellQuote(command)));
      deadline += kKillAfter + kReportGrace;
    } else {
      argv.push_back(command);
    }
    std::string output;
    std::string standardOutput;
    const auto started = std::chrono::steady_clock::now();
    Status run = RunMerged(std::move(argv), deadline, output,
                           stdoutOnly ? &standardOutput : nullptr, until, input, &running_);
    if (!run && limitInside) {
      // `timeout` ends with 124 after its signal, 137 after the kill that follows.
      const std::string& cause = run.error().message();
      if ((cause == "exit status 124" || cause == "exit status 137" ||
           cause.starts_with("timed out")) &&
          std::chrono::steady_clock::now() - started >= timeout) {
        run = Fail(fmt::format("timed out after {} s", timeout.count()), ErrorKind::kUnavailable);
      }
    }
    if (!run) {
      // Rendered before the cause is moved into the wrapper.
      std::string message = fmt::format("failed to execute command in container {}: {}\nOutput: {}",
                                        containerName, run.error().message(), output);
      return Fail(base::WrapAs(std::move(message), std::move(run).error()));
    }
    return stdoutOnly ? standardOutput : output;
  }

  const Timeouts timeouts_;
  RunningGroups running_;
};

}  // namespace

Target ParseTarget(const std::string& target) {
  const size_t slash = target.find('/');
  if (slash == std::string::npos) return {.Project = "", .Name = target};
  return {.Project = target.substr(0, slash), .Name = target.substr(slash + 1)};
}

std::string TargetOf(const std::string& project, const std::string& name,
                     const std::string& current) {
  const std::string& of = project.empty() ? std::string("default") : project;
  if (of == (current.empty() ? std::string("default") : current)) return name;
  return of + "/" + name;
}

Result<std::string> Executor::CurrentProject() {
  return Fail("failed to read the Incus client's settings: not supported", ErrorKind::kUnavailable);
}

bool IsContainerGone(const base::Error& error) {
  const std::string& message = error.message();
  const size_t output = message.find("\nOutput: ");
  return output != std::string::npos &&
         message.find("Instance not found", output) != std::string::npos;
}

bool IsContainerNotRunning(const base::Error& error) {
  const std::string& message = error.message();
  const size_t output = message.find("\nOutput: ");
  return output != std::string::npos &&
         (message.find("Error: Instance is not running", output) != std::string::npos ||
          message.find("Error: Instance is frozen", output) != std::string::npos);
}

Result<Executor::ClientView> Executor::Client() {
  return Fail("failed to read the Incus client's settings: not supported", ErrorKind::kUnavailable);
}

Result<std::vector<InstanceConfig>> Executor::ListInstanceConfigs() {
  return Fail("failed to list containers: not supported", ErrorKind::kUnavailable);
}

Result<std::vector<InstanceConfig>> ParseInstanceConfigs(std::string_view json) {
  auto unreadable = [](std::string_view why) {
    return Fail(fmt::format("failed to list containers: unreadable answer: {}", why),
                ErrorKind::kUnavailable);
  };
  nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded()) return unreadable("not JSON");
  if (!parsed.is_array()) return unreadable("not a list of instances");
  std::vector<InstanceConfig> instances;
  instances.reserve(parsed.size());
  for (const nlohmann::json& item : parsed) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) {
      return unreadable("an instance without a name");
    }
    InstanceConfig instance{.Name = item["name"].get<std::string>()};
    if (auto status = item.find("status"); status != item.end() && status->is_string()) {
      instance.State = status->get<std::string>();
    }
    if (auto config = item.find("config"); config != item.end() && config->is_object()) {
      for (const auto& [key, value] : config->items()) {
        if (value.is_string()) instance.Config[key] = value.get<std::string>();
      }
    }
    instances.push_back(std::move(instance));
  }
  return instances;
}

Result<std::vector<ContainerInfo>> Executor::ListContainers() {
  return Fail("failed to list containers: not supported", ErrorKind::kUnavailable);
}

std::unique_ptr<Executor> NewExecutor(Timeouts timeouts) {
  return std::make_unique<IncusExecutor>(timeouts);
}

}  // namespace tunnelsmith::incus
