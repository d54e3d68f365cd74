/*
 * Starts a program with its outputs on two pipes and gathers them in strings. Everything is read
 * by Pump, which the waiting methods call until a text appears or both pipes are closed. No thread
 * reads in the background, so the output strings grow only during such a call.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>

#include "tests/support/hermetic.h"

extern char** environ;

namespace tunnelsmith::testing {
namespace {

// Starts from this process's environment. Removals come before additions, so a name in both lists
// ends up set.
std::vector<std::string> Environment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : options.unset) vars.erase(name);
  for (const auto& [name, value] : options.env) vars[name] = value;
  std::vector<std::string> env;
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  return env;
}

// The pointers refer into the given strings, which must outlive the spawn and stay unchanged until
// then.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const ProcessOptions& options) {
  RequireHermetic();
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made as descriptors 1
  // and 2 stay open there.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  std::vector<std::string> env = Environment(options);
  std::vector<std::string> args = argv;
  std::vector<char*> envp = Pointers(env);
  std::vector<char*> argp = Pointers(args);
  int rc = ::posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  // The parent now closes its write ends. While it held them, the pipes would never report end of
  // file and Wait would not return.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (rc != 0) {
    ::close(out_fd_);
    ::close(err_fd_);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }
}

Child::~Child() {
  if (status_ < 0 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool Child::Pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  int ready = ::poll(fds, 2, timeout_ms);
  if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
  // A poll interrupted by a signal leaves ready negative, so nothing is read and the caller simply
  // tries again. A closed pipe has descriptor -1, which poll ignores.
  for (int i = 0; i < 2 && ready > 0; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[65536];
    ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fds[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

// The stream is a reference to out_ or err_, so the search sees what Pump appends. The 30 seconds
// cover the whole wait, not each read.
std::string Child::WaitFor(const std::string& stream, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (stream.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw std::runtime_error("timed out waiting for \"" + std::string(text) + "\"; stdout:\n" +
                               out_ + "\nstderr:\n" + err_);
    }
    if (!Pump(static_cast<int>(left.count()))) {
      throw std::runtime_error("the child ended before \"" + std::string(text) + "\"; stdout:\n" +
                               out_ + "\nstderr:\n" + err_);
    }
  }
  return stream;
}

std::string Child::WaitForErr(std::string_view text) { return WaitFor(err_, text); }
std::string Child::WaitForOut(std::string_view text) { return WaitFor(out_, text); }

int Child::Wait() {
  if (status_ >= 0) return status_;
  // Drains the pipes before reaping, since a child blocked on a full pipe would never end.
  while (Pump(-1)) {
  }
  int wstatus = 0;
  while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Signal 9 gives 137. The stored status also keeps a second call from waiting for a process
  // already reaped.
  status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return status_;
}

void Child::Signal(int signal) const {
  // After reaping, the system may give the same pid to another process, so no signal is sent then.
  if (status_ < 0) ::kill(pid_, signal);
}

std::vector<std::string> TunnelsmithArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{TunnelsmithBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace tunnelsmith::testing
