#include "tests/support/container_rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "tests/support/http_client.h"

extern char** environ;

namespace tunnelsmith::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStateVariable = "TUNNELSMITH_RIG_STATE";
constexpr const char* kArchivePath = "/v0.52.0/frp_0.52.0_linux_amd64.tar.gz";
// Longer than the keeper's own deadlines for a boot and a power-off, so a keeper that answers
// late is still heard, and one that hangs fails the test instead of blocking it.
constexpr auto kAnswerDeadline = std::chrono::seconds(240);

std::string RigScript() { return TestsDir() + "/fixtures/rig/rig"; }
std::string IncusStandIn() { return TestsDir() + "/fixtures/rig/bin/incus"; }

bool OnPath(const std::string& program) {
  return RunProcess({"sh", "-c", "PATH=$PATH:/usr/sbin:/sbin; command -v \"$1\" >/dev/null", "sh",
                     program})
             .status == 0;
}

// `text` in single quotes for bash.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

bool Bindable(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

}  // namespace

std::string ContainerRig::Unsupported() {
  static const std::string why = []() -> std::string {
    if (::geteuid() != 0) return "real containers need root";
    for (const char* tool : {"systemd-nspawn", "nsenter", "mount", "flock", "tar", "python3"}) {
      if (!OnPath(tool)) return std::string("real containers need ") + tool + " (scripts/setup)";
    }
    if (!fs::exists(RootfsPath() + "/.rig-stamp") && !OnPath("debootstrap")) {
      return "real containers need debootstrap (scripts/setup) to make their root file system";
    }
    bool cgroups = false;
    for (const char* hierarchy :
         {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd", "/sys/fs/cgroup"}) {
      if (fs::is_directory(hierarchy) && ::access(hierarchy, W_OK) == 0 &&
          (fs::exists(std::string(hierarchy) + "/cgroup.procs"))) {
        cgroups = true;
      }
    }
    if (!cgroups) return "real containers need a writable cgroup file system";
    return "";
  }();
  return why;
}

bool ContainerRig::Required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::string ContainerRig::RootfsPath() {
  const char* path = std::getenv("TUNNELSMITH_RIG_ROOTFS");
  if (path != nullptr && *path != '\0') return path;
  return std::string(TUNNELSMITH_BUILD_DIR) + "/rig-rootfs";
}

ContainerRig::ContainerRig() {
  ProcessResult rootfs = RunProcess({RigScript(), "rootfs", RootfsPath()});
  if (rootfs.status != 0) {
    throw std::runtime_error("cannot make the containers' root file system: " + rootfs.err);
  }
  const char* path = std::getenv("PATH");
  path_ = TestsDir() + "/fixtures/rig/bin:" + (path != nullptr ? path : "/usr/bin:/bin");

  // The release as the installation expects it: one folder with the frpc executable.
  const std::string release = state_.path() + "/release/frp_0.52.0_linux_amd64";
  fs::create_directories(release);
  fs::copy_file(TestsDir() + "/fixtures/rig/frpc", release + "/frpc");
  fs::permissions(release + "/frpc", fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
  const std::string www = state_.path() + "/www";
  fs::create_directories(www + "/v0.52.0");
  ProcessResult tar = RunProcess({"tar", "-czf", www + kArchivePath, "-C",
                                  state_.path() + "/release", "frp_0.52.0_linux_amd64"});
  if (tar.status != 0) throw std::runtime_error("cannot pack the frp archive: " + tar.err);

  http_ = Spawn({RigScript(), "serve", www, state_.path() + "/http.log"});
  std::string port = ReadLine(http_, "the archive's HTTP server");
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
    throw std::runtime_error("the archive's HTTP server did not say its port: " + port);
  }
  downloadBase_ = "http://127.0.0.1:" + port;
  fs::create_directories(state_.path() + "/containers");
}

ContainerRig::~ContainerRig() {
  // Every keeper powers its container off at the end of its input, all of them at once.
  for (auto& [name, keeper] : keepers_) {
    ::close(keeper.in);
    keeper.in = -1;
  }
  for (auto& [name, keeper] : keepers_) End(keeper);
  End(http_);
}

ContainerRig::Helper ContainerRig::Spawn(const std::vector<std::string>& args) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> strings = args;
  std::vector<char*> argv;
  for (std::string& arg : strings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  // Only this process holds the writing end (close-on-exec keeps it out of every other child), so
  // the helper sees the end of its input when this process ends, however it ends.
  ::signal(SIGPIPE, SIG_IGN);
  Helper helper;
  helper.pid = pid;
  helper.in = in[1];
  helper.out = out[0];
  return helper;
}

void ContainerRig::End(Helper& helper) {
  if (helper.pid < 0) return;
  if (helper.in >= 0) ::close(helper.in);
  if (helper.out >= 0) ::close(helper.out);
  int status = 0;
  while (::waitpid(helper.pid, &status, 0) < 0 && errno == EINTR) {
  }
  helper = Helper();
}

std::string ContainerRig::ReadLine(Helper& helper, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
  for (;;) {
    size_t end = helper.pending.find('\n');
    if (end != std::string::npos) {
      std::string line = helper.pending.substr(0, end);
      helper.pending.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error(what + ": no answer in time");
    pollfd fd{helper.out, POLLIN, 0};
    int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    if (ready <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(helper.out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(what + ": the rig's helper ended (see its messages)");
    helper.pending.append(buf, static_cast<size_t>(n));
  }
}

std::string ContainerRig::Ask(Helper& helper, const std::string& what, const std::string& command) {
  std::string line = command + "\n";
  if (::write(helper.in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error(what + ": cannot reach the rig's helper");
  }
  return ReadLine(helper, what);
}

void ContainerRig::Boot(const std::string& name) {
  const std::string what = "container " + name;
  auto found = keepers_.find(name);
  if (found == keepers_.end()) {
    found = keepers_.emplace(name, Spawn({RigScript(), "keep", state_.path(), name, RootfsPath()}))
                .first;
    std::string created = ReadLine(found->second, what);
    if (created != "created") throw std::runtime_error(what + ": " + created);
  }
  std::string answer = Ask(found->second, what, "boot");
  if (!answer.starts_with("running ")) throw std::runtime_error(what + " did not boot: " + answer);
}

void ContainerRig::Stop(const std::string& name) {
  auto found = keepers_.find(name);
  if (found == keepers_.end()) throw std::invalid_argument("no container " + name);
  std::string answer = Ask(found->second, "container " + name, "stop");
  if (answer != "stopped") throw std::runtime_error("container " + name + ": " + answer);
}

void ContainerRig::Restart(const std::string& name) {
  Stop(name);
  Boot(name);
}

ProcessResult ContainerRig::Exec(const std::string& name, const std::string& command) const {
  return RunProcess({IncusStandIn(), "exec", name, "--", "bash", "-c", command}, Options());
}

void ContainerRig::StartApp(const std::string& name, const std::string& unit, uint16_t port,
                            const std::string& reply) const {
  const std::string file = "/srv/app-" + unit + ".reply";
  const std::string script =
      "set -e\nmkdir -p /srv\nprintf '%s' " + Quoted(reply) + " > " + file +
      "\ncat > /etc/systemd/system/app-" + unit +
      ".service << 'EOF'\n"
      "[Unit]\nDescription=Test application " +
      unit + "\n\n[Service]\nExecStart=/usr/bin/socat TCP-LISTEN:" + std::to_string(port) +
      ",bind=127.0.0.1,reuseaddr,fork OPEN:" + file +
      ",rdonly\n\n[Install]\nWantedBy=multi-user.target\nEOF\n"
      "systemctl enable --now app-" +
      unit + "\n";
  ProcessResult started = Exec(name, script);
  if (started.status != 0) {
    throw std::runtime_error("cannot start app-" + unit + " in " + name + ": " + started.out +
                             started.err);
  }
  if (WaitForAnswer(port, reply) != reply) {
    throw std::runtime_error("app-" + unit + " in " + name + " does not answer on port " +
                             std::to_string(port));
  }
}

int ContainerRig::Downloads() const {
  const std::string log = state_.path() + "/http.log";
  if (!fs::exists(log)) return 0;
  const std::string text = ReadFile(log);
  const std::string request = std::string("\"GET ") + kArchivePath + " ";
  int count = 0;
  for (size_t at = text.find(request); at != std::string::npos; at = text.find(request, at + 1)) {
    ++count;
  }
  return count;
}

std::vector<std::pair<std::string, std::string>> ContainerRig::Env() const {
  return {{"PATH", path_}, {kStateVariable, state_.path()}};
}

ProcessOptions ContainerRig::Options() const {
  ProcessOptions options;
  options.env = Env();
  return options;
}

uint16_t FreePortRange(int count) {
  std::mt19937 random(std::random_device{}());
  // Below 32768, where the kernel starts handing out ports for outgoing connections.
  std::uniform_int_distribution<int> first(20000, 32000 - count);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int start = first(random);
    bool free = true;
    for (int port = start; free && port < start + count; ++port) {
      free = Bindable(static_cast<uint16_t>(port));
    }
    if (free) return static_cast<uint16_t>(start);
  }
  throw std::runtime_error("no range of " + std::to_string(count) + " free ports");
}

std::string PortAnswer(uint16_t port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string WaitForAnswer(uint16_t port, const std::string& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::string answer = PortAnswer(port);
    if (answer == expected || std::chrono::steady_clock::now() > deadline) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tunnelsmith::testing
