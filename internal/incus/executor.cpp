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

  // The child gets `outputFd` as standard output and standard error (the duplicates lose
  // close-on-exec), `inputFd` as standard input (/dev/null when it is -1), and nothing above 2, so
  // it never inherits a descriptor some library opened without close-on-exec. It starts with no
  // blocked signals and
  // SIGPIPE at its default, whatever this process set for itself, and leads a process group of its
  // own, so that everything it starts can be killed at once. Returns 0 or an errno value.
  int Configure(int outputFd, int inputFd) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, outputFd, STDOUT_FILENO)) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, outputFd, STDERR_FILENO)) return rc;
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

// Appends what arrives on `fd` to `output` until the end of the pipe, `deadline` or, when `stop`
// is given, soon after it is set, meanwhile sending `input` to `inputFd` and closing that once all
// is sent, or once the child no longer takes it (it ended, or closed its standard input): what the
// child did with its input shows in its exit status. Returns false at the deadline or the stop,
// true at the end of the pipe; `readErrno` is set when reading failed.
bool ReadUntil(int fd, std::chrono::steady_clock::time_point deadline, std::string& output,
               int& readErrno, base::FileDescriptor& inputFd, std::string_view input,
               const std::atomic<bool>* stop = nullptr) {
  char buffer[16384];
  size_t sent = 0;
  if (inputFd.get() >= 0 && input.empty()) inputFd.reset();
  // Waits are cut into slices this long while a stop may come.
  const int64_t slice = stop != nullptr ? 100 : 60'000;
  while (true) {
    if (stop != nullptr && stop->load()) return false;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                       {.fd = inputFd.get(), .events = POLLOUT, .revents = 0}};
    const nfds_t watched = inputFd.get() >= 0 ? 2 : 1;
    int polled = ::poll(ready, watched, static_cast<int>(std::min<int64_t>(left.count(), slice)));
    if (polled < 0 && errno != EINTR) {
      readErrno = errno;
      return true;
    }
    if (polled <= 0) continue;
    if (watched == 2 && ready[1].revents != 0) {
      // A socket, not a pipe: MSG_NOSIGNAL keeps a child that stopped reading from raising
      // SIGPIPE in this process.
      ssize_t n = ::send(inputFd.get(), input.data() + sent, input.size() - sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || sent == input.size()) inputFd.reset();
    }
    if ((ready[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR && errno != EAGAIN) {
      readErrno = errno;
      return true;
    }
  }
}

// Runs `argv` (argv[0] looked up on PATH) with standard input from /dev/null, or reading `input`
// when given, and standard output and standard error on one pipe, appending what it writes to
// `output` until it has ended. When it is still running (or something it started still holds the
// pipe) after `timeout`, its whole process group is killed. While it runs, its group is in
// `running` (when given). The error is the bare cause ("exit status 1", "timed out after 120 s");
// the caller adds the context.
Status RunMerged(std::vector<std::string> argv, std::chrono::seconds timeout, std::string& output,
                 const std::string* input = nullptr, RunningGroups* running = nullptr,
                 const Until* until = nullptr) {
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
  if (int rc = setup.Configure(writeEnd.get(), inputChild.get()); rc != 0) {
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
  inputChild.reset();

  int readErrno = 0;
  const bool ended =
      ReadUntil(readEnd.get(), deadline, output, readErrno, inputOurs,
                input != nullptr ? std::string_view(*input) : std::string_view(), stop);
  inputOurs.reset();
  // Out of the set before it is reaped: the group keeps the child's number only while the child
  // is unreaped, so neither this kill nor KillRunning ever reaches an unrelated process.
  if (running != nullptr) running->Remove(pid);
  if (!ended) ::kill(-pid, SIGKILL);
  // Closed before waiting, so a child still writing after a failed read gets EPIPE instead of
  // blocking on a full pipe forever.
  readEnd.reset();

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

  Result<std::vector<ContainerInfo>> ListContainers() override {
    std::string output;
    Status run = RunMerged({std::string(kProgram), "list", "--format", "csv", "--columns", "ns"},
                           timeouts_.command, output, nullptr, &running_);
    if (!run) {
      std::string message = fmt::format("failed to list containers: {}", run.error().message());
      if (!output.empty()) message += "\nOutput: " + output;
      return Fail(base::WrapAs(std::move(message), std::move(run).error()));
    }
    std::vector<ContainerInfo> containers;
    std::string_view rest = output;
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

  Result<std::string> ExecuteInContainer(const std::string& containerName,
                                         const std::string& command) override {
    return execute(containerName, command, timeouts_.command);
  }

  Result<std::string> ExecuteInContainerUntil(const std::string& containerName,
                                              const std::string& command,
                                              const Until& until) override {
    return execute(containerName, command, timeouts_.command, nullptr, &until);
  }

  Result<std::string> ExecuteDownloadInContainer(const std::string& containerName,
                                                 const std::string& command) override {
    return execute(containerName, command, timeouts_.download);
  }

  Result<std::string> ExecuteWithInput(const std::string& containerName,
                                       const std::string& command,
                                       const std::string& input) override {
    return execute(containerName, command, timeouts_.command, &input);
  }

  void KillRunning() override { running_.KillAll(); }

 private:
  Result<std::string> execute(const std::string& containerName, const std::string& command,
                              std::chrono::seconds timeout, const std::string* input = nullptr,
                              const Until* until = nullptr) {
    if (containerName.starts_with('-')) {
      return Fail(
          fmt::format("invalid container name \"{}\": must not begin with '-'", containerName),
          ErrorKind::kInvalid);
    }
    std::string output;
    Status run =
        RunMerged({std::string(kProgram), "exec", containerName, "--", "bash", "-c", command},
                  timeout, output, input, &running_, until);
    if (!run) {
      // Rendered before the cause is moved into the wrapper.
      std::string message = fmt::format("failed to execute command in container {}: {}\nOutput: {}",
                                        containerName, run.error().message(), output);
      return Fail(base::WrapAs(std::move(message), std::move(run).error()));
    }
    return output;
  }

  const Timeouts timeouts_;
  RunningGroups running_;
};

}  // namespace

Result<std::vector<ContainerInfo>> Executor::ListContainers() {
  return Fail("failed to list containers: not supported", ErrorKind::kUnavailable);
}

std::unique_ptr<Executor> NewExecutor(Timeouts timeouts) {
  return std::make_unique<IncusExecutor>(timeouts);
}

}  // namespace tunnelsmith::incus
