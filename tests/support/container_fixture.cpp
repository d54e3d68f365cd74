#include "tests/support/container_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/frpc/frpc_manager.h"

namespace tunnelsmith::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRoot = "TUNNELSMITH_TEST_ROOT";
constexpr const char* kDelay = "TUNNELSMITH_FAKE_INCUS_DELAY";
constexpr const char* kSystemctlFail = "TUNNELSMITH_FAKE_SYSTEMCTL_FAIL";
constexpr const char* kWgetHang = "TUNNELSMITH_FAKE_WGET_HANG";
constexpr const char* kArchive = "frp_0.52.0_linux_amd64.tar.gz";
constexpr const char* kPristine = "/frp-release.tar.gz";  // the whole archive, kept aside

// The stand-in frpc: prints the release's version for --version and its arguments otherwise.
// `reload -c FILE` stands for frpc 0.52.0 asking the running frpc's admin listener to read FILE
// again: it works only while the unit is active with a configuration that opened the listener
// (frpc.running in the container's folder, see the stand-in systemctl, holds admin_port), and
// then copies FILE there and logs "reload" to frpc-admin.log in the container's folder. `status -c
// FILE`, under the same condition, prints the proxies of frpc.running as frpc 0.52.0 prints its
// table, all "running".
// A quoted block of 256 KiB of noise in front makes the archive large and hard to compress, so
// a cut archive unpacks into an frpc cut short, which the shell refuses to run.
std::string StandInFrpc() {
  std::mt19937 random(20231013);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string noise;
  for (int i = 0; i < 256 * 1024; ++i) {
    noise += kAlphabet[random() % kAlphabet.size()];
    if (i % 76 == 75) noise += '\n';
  }
  return "#!/bin/sh\n: '" + noise +
         "'\n"
         "if [ \"$1\" = --version ]; then echo 0.52.0; exit 0; fi\n"
         "d=$TUNNELSMITH_FAKE_CONTAINER_DIR\n"
         "if { [ \"$1\" = reload ] || [ \"$1\" = status ]; } && [ \"$2\" = -c ]; then\n"
         "  if [ \"$(cat \"$d/units/frpc\" 2>/dev/null)\" != active ] ||\n"
         "     ! grep -q '^admin_port = ' \"$d/frpc.running\" 2>/dev/null; then\n"
         "    echo \"frpc stand-in: $1: connect: connection refused\" >&2; exit 1\n"
         "  fi\n"
         "fi\n"
         "if [ \"$1\" = status ] && [ \"$2\" = -c ]; then\n"
         "  printf 'Proxy Status...\\n\\nTCP\\n%s\\n' "
         "'Name  Status   LocalAddr  Plugin  RemoteAddr  Error'\n"
         "  awk -F ' = ' 'function flush() { if (name != \"\" && name != \"common\") "
         "printf \"%s  running  127.0.0.1:%s          :%s\\n\", name, lp, rp }\n"
         "    /^\\[.*\\]$/ { flush(); name = substr($0, 2, length($0) - 2); next }\n"
         "    $1 == \"local_port\" { lp = $2 } $1 == \"remote_port\" { rp = $2 }\n"
         "    END { flush() }' \"$d/frpc.running\"\n"
         "  echo\n"
         "  exit 0\n"
         "fi\n"
         "if [ \"$1\" = reload ] && [ \"$2\" = -c ]; then\n"
         "  cp \"$3\" \"$d/frpc.running\" && echo reload >>\"$d/frpc-admin.log\" &&\n"
         "    echo 'reload success'\n"
         "  exit\n"
         "fi\n"
         "echo \"frpc stand-in: $*\"\n";
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  if (!fs::exists(path)) return lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::string FrpcAdminLines(const std::string& token, const std::string& container) {
  const frpc::FRPCManager manager(nullptr, "", 0, token, "");
  return "login_fail_exit = false\nadmin_addr = 127.0.0.1\nadmin_port = 7400\n"
         "admin_user = tunnelsmith\nadmin_pwd = " +
         manager.AdminPassword(container) + "\n";
}

bool ContainerFixture::Supported() {
  static const bool supported =
      ::geteuid() == 0 && fs::is_directory("/opt") && fs::is_directory("/etc/systemd/system") &&
      RunProcess({"unshare", "--mount", "--propagation", "private", "true"}).status == 0;
  return supported;
}

ContainerFixture::ContainerFixture(const std::vector<std::string>& containers) {
  const char* path = std::getenv("PATH");
  path_ = TestsDir() + "/fixtures/incus:" + (path != nullptr ? path : "/usr/bin:/bin");
  fs::create_directories(root() + "/containers");
  fs::create_directories(root() + "/downloads");

  // The release as the installation expects it: one folder with the frpc executable.
  std::string frpc = root_.Write("release/frp_0.52.0_linux_amd64/frpc", StandInFrpc());
  fs::permissions(frpc, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  ProcessResult tar = RunProcess(
      {"tar", "-czf", root() + kPristine, "-C", root() + "/release", "frp_0.52.0_linux_amd64"});
  if (tar.status != 0) throw std::runtime_error("cannot build the frp archive: " + tar.err);
  fs::remove_all(root() + "/release");
  RestoreArchive();

  for (const std::string& name : containers) AddContainer(name);
}

ContainerFixture::~ContainerFixture() {
  for (const auto& [variable, value] : saved_) {
    if (value) {
      ::setenv(variable.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(variable.c_str());
    }
  }
}

void ContainerFixture::AddContainer(const std::string& name) const {
  fs::create_directories(root() + "/containers/" + name + "/opt");
  fs::create_directories(root() + "/containers/" + name + "/systemd");
}

void ContainerFixture::RemoveArchive() const { fs::remove(root() + "/downloads/" + kArchive); }

void ContainerFixture::TruncateArchive() const {
  const std::string whole = testing::ReadFile(root() + kPristine);
  root_.Write("downloads/" + std::string(kArchive), whole.substr(0, whole.size() / 2));
}

void ContainerFixture::RestoreArchive() const {
  fs::copy_file(root() + kPristine, root() + "/downloads/" + kArchive,
                fs::copy_options::overwrite_existing);
}

void ContainerFixture::HangDownloads(bool hang) {
  wgetHang_ = hang ? "1" : "";
  Export(kWgetHang, wgetHang_);
}

void ContainerFixture::RemoveContainer(const std::string& name) const {
  fs::remove_all(root() + "/containers/" + name);
}

void ContainerFixture::SetStopped(const std::string& name, bool stopped) const {
  const std::string marker = root() + "/containers/" + name + "/stopped";
  if (stopped) {
    std::ofstream{marker};
  } else {
    fs::remove(marker);
  }
}

bool ContainerFixture::FRPCActive(const std::string& name) const {
  return UnitState(name, "frpc") == "active";
}

void ContainerFixture::SetFRPCActive(const std::string& name, bool active) const {
  SetUnitState(name, "frpc", active ? "active" : "inactive");
}

void ContainerFixture::SetDelay(double seconds) {
  delay_ = seconds > 0 ? std::to_string(seconds) : "";
  Export(kDelay, delay_);
}

void ContainerFixture::FailSystemctl(const std::string& verb, int status) {
  systemctlFail_ = verb.empty() ? "" : verb + ":" + std::to_string(status);
  Export(kSystemctlFail, systemctlFail_);
  Export(kWgetHang, wgetHang_);
}

std::vector<std::pair<std::string, std::string>> ContainerFixture::Env() const {
  std::vector<std::pair<std::string, std::string>> env{{"PATH", path_}, {kRoot, root()}};
  if (!delay_.empty()) env.emplace_back(kDelay, delay_);
  if (!systemctlFail_.empty()) env.emplace_back(kSystemctlFail, systemctlFail_);
  if (!wgetHang_.empty()) env.emplace_back(kWgetHang, wgetHang_);
  return env;
}

ProcessOptions ContainerFixture::Options() const {
  ProcessOptions options;
  options.env = Env();
  if (delay_.empty()) options.unset.push_back(kDelay);
  if (systemctlFail_.empty()) options.unset.push_back(kSystemctlFail);
  if (wgetHang_.empty()) options.unset.push_back(kWgetHang);
  return options;
}

void ContainerFixture::Activate() {
  if (active_) return;
  for (const char* variable : {"PATH", kRoot, kDelay, kSystemctlFail, kWgetHang}) {
    const char* value = std::getenv(variable);
    saved_.emplace_back(variable,
                        value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
  active_ = true;
  Export("PATH", path_);
  Export(kRoot, root());
  Export(kDelay, delay_);
  Export(kSystemctlFail, systemctlFail_);
  Export(kWgetHang, wgetHang_);
}

void ContainerFixture::Export(const std::string& variable, const std::string& value) {
  if (!active_) return;
  if (value.empty()) {
    ::unsetenv(variable.c_str());
  } else {
    ::setenv(variable.c_str(), value.c_str(), 1);
  }
}

std::string ContainerFixture::HostPath(const std::string& name,
                                       const std::string& insidePath) const {
  std::string container = root() + "/containers/" + name;
  for (const auto& [inside, host] :
       {std::pair<std::string, std::string>{"/opt", "/opt"}, {"/etc/systemd/system", "/systemd"}}) {
    if (insidePath == inside || insidePath.starts_with(inside + "/")) {
      return container + host + insidePath.substr(inside.size());
    }
  }
  throw std::invalid_argument("not inside a stand-in container folder: " + insidePath);
}

bool ContainerFixture::Exists(const std::string& name, const std::string& insidePath) const {
  return fs::exists(HostPath(name, insidePath));
}

std::string ContainerFixture::ReadFile(const std::string& name,
                                       const std::string& insidePath) const {
  return testing::ReadFile(HostPath(name, insidePath));
}

int ContainerFixture::Mode(const std::string& name, const std::string& insidePath) const {
  struct stat st;
  if (::stat(HostPath(name, insidePath).c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> ContainerFixture::SystemctlCalls(const std::string& name) const {
  return Lines(root() + "/containers/" + name + "/systemctl.log");
}

void ContainerFixture::SetKey(const std::string& name, const std::string& key,
                              const std::string& value) const {
  const std::string path = root() + "/containers/" + name + "/config.json";
  nlohmann::json config =
      fs::exists(path) ? nlohmann::json::parse(testing::ReadFile(path)) : nlohmann::json::object();
  if (value.empty()) {
    config.erase(key);
  } else {
    config[key] = value;
  }
  std::ofstream(path) << config.dump();
}

std::vector<std::string> ContainerFixture::IncusCalls() const {
  return Lines(root() + "/incus.log");
}

std::vector<std::string> ContainerFixture::AdminCalls(const std::string& name) const {
  return Lines(root() + "/containers/" + name + "/frpc-admin.log");
}

std::string ContainerFixture::RunningConfig(const std::string& name) const {
  const std::string path = root() + "/containers/" + name + "/frpc.running";
  return fs::exists(path) ? testing::ReadFile(path) : std::string();
}

std::vector<std::string> ContainerFixture::Downloads(const std::string& name) const {
  return Lines(root() + "/containers/" + name + "/wget.log");
}

std::string ContainerFixture::UnitState(const std::string& name, const std::string& unit) const {
  const std::vector<std::string> lines = Lines(root() + "/containers/" + name + "/units/" + unit);
  return lines.empty() ? "inactive" : lines.front();
}

void ContainerFixture::SetUnitState(const std::string& name, const std::string& unit,
                                    const std::string& state) const {
  fs::create_directories(root() + "/containers/" + name + "/units");
  std::ofstream(root() + "/containers/" + name + "/units/" + unit) << state << "\n";
}

}  // namespace tunnelsmith::testing
