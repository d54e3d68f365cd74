#include "tests/support/incus_rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include "tests/support/http_client.h"

extern char** environ;

namespace tunnelsmith::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kClient = "/usr/bin/incus";
// The path of release `version`'s archive below the download base.
std::string ArchivePath(const std::string& version) {
  return "/v" + version + "/frp_" + version + "_linux_amd64.tar.gz";
}
// How long a launched container may take to run with an address and its systemd up.
constexpr auto kReadyDeadline = std::chrono::seconds(120);

std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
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

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::string FrpStandInDir() { return TUNNELSMITH_FRP_STAND_IN_DIR; }

std::string IncusRig::Dir() {
  const char* dir = std::getenv("TUNNELSMITH_INCUS_RIG");
  if (dir != nullptr && *dir != '\0') return dir;
  return std::string(TUNNELSMITH_BUILD_DIR) + "/incus-rig";
}

bool IncusRig::Required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::string IncusRig::Unsupported() {
  static const std::string why = []() -> std::string {
    if (::geteuid() != 0) return "the Incus rig needs root";
    if (!fs::exists(kClient)) return "the Incus rig needs incus-base (scripts/setup --test)";
    for (const char* tool : {"frpc", "frps"}) {
      if (!fs::exists(FrpStandInDir() + "/" + tool)) {
        return "the stand-in " + std::string(tool) + " is not built in " + FrpStandInDir();
      }
    }
    const std::string env = Dir() + "/rig.env";
    if (!fs::exists(env)) {
      return "the Incus rig is not up (no " + env + "): run tests/fixtures/incus-rig/rig up " +
             Dir();
    }
    std::map<std::string, std::string> values = ReadEnvFile(env);
    TempDir client;
    ProcessOptions options;
    // The test process points INCUS_SOCKET at a private folder (hermetic.h): name the rig's own.
    options.env = {{"INCUS_DIR", values["INCUS_DIR"]},
                   {"INCUS_SOCKET", values["INCUS_DIR"] + "/unix.socket"},
                   {"INCUS_CONF", client.path()}};
    options.unset = {"INCUS_REMOTE", "INCUS_PROJECT"};
    ProcessResult info = RunProcess({kClient, "query", "/1.0"}, options);
    if (info.status != 0) {
      return "the Incus daemon of the rig (" + values["INCUS_DIR"] +
             ") does not answer: " + Trimmed(info.err);
    }
    return "";
  }();
  return why;
}

IncusRig::IncusRig() {
  std::map<std::string, std::string> values = ReadEnvFile(Dir() + "/rig.env");
  incusDir_ = values["INCUS_DIR"];
  profile_ = values["RIG_PROFILE"];
  image_ = values["RIG_IMAGE"];
  prefix_ = values["RIG_PREFIX"];
  address_ = values["RIG_ADDRESS"];
  if (incusDir_.empty() || profile_.empty() || image_.empty() || prefix_.empty() ||
      address_.empty()) {
    throw std::runtime_error("incomplete " + Dir() + "/rig.env");
  }

  // Only the real client on the first entry of PATH; what follows is the system's.
  fs::create_directories(state_.path() + "/bin");
  fs::create_symlink(kClient, state_.path() + "/bin/incus");
  fs::create_directories(state_.path() + "/client");
  // The first call of a fresh client folder prints a greeting on standard error: made here, so
  // that the tests see what later calls print.
  Incus({"list", "--format", "csv", "--columns", "n", prefix_ + "nothing"});
  // A project of this object's own, current in its client folder: `incus list` (and so the
  // doctor) sees only this test's containers, never those of tests running beside it. Images
  // and profiles are the default project's.
  static int objects = 0;
  project_ = Name("p" + std::to_string(++objects));
  MustIncus({"project", "create", project_, "-c", "features.images=false", "-c",
             "features.profiles=false"});
  MustIncus({"project", "switch", project_});

  // Each release as the installation expects it: one folder with the frpc executable (the stand-in
  // built as that version).
  std::map<std::string, std::string> archives;  // by path below the download base
  for (const auto& [version, frpc] : {std::pair<std::string, std::string>{"0.52.0", "/frpc"},
                                      {NextFrpVersion(), "/" + NextFrpVersion() + "/frpc"}}) {
    const std::string name = "frp_" + version + "_linux_amd64";
    const std::string release = state_.path() + "/release/" + name;
    fs::create_directories(release);
    fs::copy_file(FrpStandInDir() + frpc, release + "/frpc");
    fs::permissions(release + "/frpc", fs::perms::owner_all | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec);
    const std::string archive = state_.path() + "/" + name + ".tar.gz";
    ProcessResult tar =
        RunProcess({"tar", "-czf", archive, "-C", state_.path() + "/release", name});
    if (tar.status != 0) throw std::runtime_error("cannot pack the frp archive: " + tar.err);
    archives[ArchivePath(version)] = ReadFile(archive);
  }
  http_ = StandInServer::Http(
      [archives, delay = delay_, failing = failing_](const StandInServer::Request& request) {
        const auto archive = archives.find(request.target);
        if (request.method == "GET" && archive != archives.end()) {
          if (failing->load()) {
            return StandInServer::Reply{503, "mirror unavailable\n", "text/plain"};
          }
          std::this_thread::sleep_for(std::chrono::seconds(delay->load()));
          return StandInServer::Reply{200, archive->second, "application/gzip"};
        }
        return StandInServer::Reply{404, "not found\n", "text/plain"};
      },
      address_);
  downloadBase_ = "http://" + address_ + ":" + std::to_string(http_->port());
}

IncusRig::~IncusRig() {
  for (const std::string& name : made_) Incus({"delete", "--force", "--project", project_, name});
  if (!project_.empty()) {
    Incus({"project", "switch", "default"});
    Incus({"project", "delete", project_});
  }
}

std::string IncusRig::Name(const std::string& name) const {
  return prefix_ + std::to_string(::getpid()) + "-" + name;
}

ProcessResult IncusRig::Incus(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {kClient};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, Options());
}

void IncusRig::MustIncus(const std::vector<std::string>& args) const {
  ProcessResult result = Incus(args);
  if (result.status != 0) {
    std::string line = "incus";
    for (const std::string& arg : args) line += " " + arg;
    throw std::runtime_error(line + " failed: " + result.out + result.err);
  }
}

ProcessResult IncusRig::Exec(const std::string& container, const std::string& command) const {
  return Incus({"exec", container, "--", "bash", "-c", command});
}

void IncusRig::WaitReady(const std::string& container) const {
  const auto deadline = std::chrono::steady_clock::now() + kReadyDeadline;
  std::string seen;
  for (;;) {
    ProcessResult list = Incus({"list", container, "--format", "csv", "--columns", "s4"});
    seen = Trimmed(list.out + list.err);
    // "RUNNING,10.1.2.3 (eth0)" once networkd has its lease.
    if (seen.starts_with("RUNNING,") && seen.find("(eth0)") != std::string::npos) break;
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("container " + container + " has no address: " + seen);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ProcessResult state = Exec(container, "timeout 60 systemctl is-system-running --wait");
  if (Trimmed(state.out) != "running") {
    ProcessResult failed = Exec(container, "systemctl --failed --no-legend --plain");
    throw std::runtime_error("the systemd of " + container + " is " + Trimmed(state.out) +
                             state.err + "; failed units: " + failed.out);
  }
}

std::string IncusRig::Launch(const std::string& name) {
  const std::string full = Name(name);
  made_.insert(full);
  MustIncus({"launch", image_, full, "--profile", profile_});
  WaitReady(full);
  return full;
}

std::string IncusRig::Copy(const std::string& from, const std::string& to) {
  const std::string full = Name(to);
  made_.insert(full);
  MustIncus({"copy", from, full});
  MustIncus({"start", full});
  WaitReady(full);
  return full;
}

void IncusRig::StartApp(const std::string& container, const std::string& unit, uint16_t port,
                        const std::string& body) const {
  const std::string dir = "/srv/app-" + unit;
  // One bash per connection: reads the request head (so that closing never resets a request
  // unread), then sends the reply.
  const std::string script =
      "set -e\nmkdir -p " + dir + "\nprintf '%s' " + Quoted(HttpAnswer(body)) + " > " + dir +
      "/reply\ncat > " + dir +
      "/answer << 'EOF'\n#!/bin/bash\n"
      "while IFS= read -r -t 10 line && [ -n \"${line%$'\\r'}\" ]; do :; done\n"
      "cat " +
      dir + "/reply\nEOF\nchmod +x " + dir +
      "/answer\n"
      "cat > /etc/systemd/system/app-" +
      unit +
      ".service << 'EOF'\n"
      "[Unit]\nDescription=Test application " +
      unit + "\n\n[Service]\nExecStart=/usr/bin/socat TCP-LISTEN:" + std::to_string(port) +
      ",bind=127.0.0.1,reuseaddr,fork EXEC:" + dir +
      "/answer\n\n[Install]\nWantedBy=multi-user.target\nEOF\n"
      "systemctl enable --now app-" +
      unit + "\n";
  ProcessResult started = Exec(container, script);
  if (started.status != 0) {
    throw std::runtime_error("cannot start app-" + unit + " in " + container + ": " + started.out +
                             started.err);
  }
  ProcessResult answer =
      Exec(container, "for i in $(seq 100); do exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                          " && printf 'GET / HTTP/1.0\\r\\n\\r\\n' >&3 && cat <&3 && exit 0; "
                          "sleep 0.1; done; exit 1");
  if (answer.status != 0 || answer.out != HttpAnswer(body)) {
    throw std::runtime_error("app-" + unit + " in " + container +
                             " does not answer: " + answer.out + answer.err);
  }
}

int IncusRig::Downloads(const std::string& version) const {
  int count = 0;
  for (const StandInServer::Request& request : http_->requests()) {
    if (request.target == ArchivePath(version)) ++count;
  }
  return count;
}

std::string NextFrpVersion() { return TUNNELSMITH_FRP_STAND_IN_NEXT_VERSION; }

std::vector<std::pair<std::string, std::string>> IncusRig::Env() const {
  return {
      {"PATH", state_.path() + "/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"INCUS_DIR", incusDir_},
      {"INCUS_SOCKET", incusDir_ + "/unix.socket"},
      {"INCUS_CONF", state_.path() + "/client"}};
}

ProcessOptions IncusRig::Options() const {
  ProcessOptions options;
  options.env = Env();
  options.unset = {"INCUS_REMOTE", "INCUS_PROJECT"};
  return options;
}

std::string HttpAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

FrpServer::FrpServer(const std::string& bindAddr, const std::string& token,
                     const std::string& proxyBindAddr, uint16_t bindPort, bool toml) {
  const std::string config =
      toml ? dir_.Write("frps.toml", "bindAddr = \"" + bindAddr + "\"\nbindPort = " +
                                         std::to_string(bindPort) + "\nauth.token = \"" + token +
                                         "\"\nproxyBindAddr = \"" + proxyBindAddr + "\"\n")
           : dir_.Write("frps.ini", "[common]\nbind_addr = " + bindAddr + "\nbind_port = " +
                                        std::to_string(bindPort) + "\ntoken = " + token +
                                        "\nproxy_bind_addr = " + proxyBindAddr + "\n");
  const std::string log = dir_.File("frps.log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string program = FrpStandInDir() + "/frps";
  std::vector<std::string> args = {program, "-c", config};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start frps: " + std::string(std::strerror(rc)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::string text = Log();
    size_t at = text.find("listening ");
    size_t end = text.find('\n', at == std::string::npos ? 0 : at);
    if (at != std::string::npos && end != std::string::npos) {
      std::string line = text.substr(at, end - at);
      port_ = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
      pid_ = -1;
      throw std::runtime_error("frps did not start: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

FrpServer::~FrpServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string FrpServer::Log() const {
  const std::string log = dir_.File("frps.log");
  return fs::exists(log) ? ReadFile(log) : "";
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

std::string PortAnswer(uint16_t port, const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (fd < 0 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return "";
  }
  const std::string request = "GET / HTTP/1.0\r\nHost: test\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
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

std::string WaitForAnswer(uint16_t port, const std::string& expected, const std::string& address) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::string answer = PortAnswer(port, address);
    if (answer == expected || std::chrono::steady_clock::now() > deadline) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tunnelsmith::testing
