#include "internal/frpc/frpc_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "internal/frpc/port_guard.h"
#include "internal/frpc/tcp_probe.h"

namespace tunnelsmith::frpc {
namespace {

using base::ErrorKind;
using base::Fail;
using base::Status;
using base::Wrap;

// A broken installation (a download cut short, an unpacked file cut off, another build) must read
// as missing, so the test runs frpc and wants its version.
constexpr std::string_view kInstalledTest =
    "/opt/frp/frp_0.52.0_linux_amd64/frpc --version 2>/dev/null | grep -qwF 0.52.0 && "
    "echo 'installed' || echo 'not_installed'";

constexpr std::string_view kReleasePath = "/v0.52.0/frp_0.52.0_linux_amd64.tar.gz";

// Everything is downloaded, checked and unpacked in a folder of its own, so an interrupted or
// concurrent installation never leaves a partial frpc where the installed test looks, and two
// installations never share a file. The release's files are then renamed into place one by one
// (frpc.ini and frpc.log, which are not in the release, stay). Installations into one container
// take turns on a lock of the folder /opt/frp, so what one holding the lock finds of another (one ended by its time
// limit) is left over and goes first. bash runs the EXIT trap when a signal ends it (the time
// limit's TERM), so its own folder goes too; wget runs as a job waited for, whose end by that
// signal bash does not report in the output. {} is the wget argument.
constexpr std::string_view kInstallScript =
    "\n"
    "set -e\n"
    "mkdir -p /opt/frp\n"
    "exec 9< /opt/frp\n"
    "flock 9\n"
    "rm -rf /opt/frp/install.*\n"
    "tmp=$(mktemp -d /opt/frp/install.XXXXXX)\n"
    "trap 'rm -rf \"$tmp\"' EXIT\n"
    "wget -q -O \"$tmp/frp_0.52.0_linux_amd64.tar.gz\" {} & wait $!\n"
    "tar -tzf \"$tmp/frp_0.52.0_linux_amd64.tar.gz\" > /dev/null\n"
    "tar -xzf \"$tmp/frp_0.52.0_linux_amd64.tar.gz\" -C \"$tmp\"\n"
    "\"$tmp/frp_0.52.0_linux_amd64/frpc\" --version | grep -qwF 0.52.0 || "
    "{{ echo \"frpc of the archive is not version 0.52.0\" >&2; exit 1; }}\n"
    "mkdir -p /opt/frp/frp_0.52.0_linux_amd64\n"
    "mv -f \"$tmp\"/frp_0.52.0_linux_amd64/* /opt/frp/frp_0.52.0_linux_amd64/\n"
    "echo \"FRP installed successfully\"\n";

// frpc.ini holds the frp token, so it must never be readable by other users, not even for a
// moment: it is written to a new file of mode 0600 with a name of its own (two writers never share
// it) and renamed over frpc.ini, which also replaces an older frpc.ini of a looser mode whole
// (-T: a folder in its place is an error, never a place to move the file into). {} is the
// frpc.ini text.
constexpr std::string_view kWriteConfigCommand =
    "set -e\n"
    "tmp=$(mktemp /opt/frp/frp_0.52.0_linux_amd64/frpc.ini.XXXXXX)\n"
    "trap 'rm -f \"$tmp\"' EXIT\n"
    "cat > \"$tmp\" << 'EOF'\n"
    "{}\n"
    "EOF\n"
    "mv -f -T \"$tmp\" /opt/frp/frp_0.52.0_linux_amd64/frpc.ini";

constexpr std::string_view kUnitCommand =
    "cat > /etc/systemd/system/frpc.service << 'EOF'\n"
    "[Unit]\n"
    "Description=FRP Client\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "User=root\n"
    "WorkingDirectory=/opt/frp/frp_0.52.0_linux_amd64\n"
    "ExecStart=/opt/frp/frp_0.52.0_linux_amd64/frpc -c /opt/frp/frp_0.52.0_linux_amd64/frpc.ini\n"
    "Restart=on-failure\n"
    "RestartSec=5s\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n"
    "\n"
    "EOF";

constexpr std::string_view kMaskedToken = "********";

constexpr std::string_view kStartCommand =
    "systemctl daemon-reload && systemctl enable frpc && systemctl restart frpc";

constexpr std::string_view kRemoveCommand =
    "systemctl stop frpc && systemctl disable frpc && rm -f /etc/systemd/system/frpc.service";

// What a failed verification reports; both always succeed, so their output is the answer.
constexpr std::string_view kStateCommand = "systemctl is-active frpc || true";
constexpr std::string_view kLogFile = "/opt/frp/frp_0.52.0_linux_amd64/frpc.log";
constexpr int kLogLines = 20;

// Prints one marker line per fact, then frpc.ini after the marker "@ini". Standard error goes
// nowhere, so nothing but the file can follow the last marker. {} is the installed test.
constexpr std::string_view kInspectCommand =
    "exec 2>/dev/null\n"
    "echo \"@frpc $({})\"\n"
    "test -e /etc/systemd/system/frpc.service && echo '@unit installed' || echo '@unit missing'\n"
    "echo \"@state $(systemctl is-active frpc)\"\n"
    "if test -f /opt/frp/frp_0.52.0_linux_amd64/frpc.ini; then\n"
    "  echo '@ini' && cat /opt/frp/frp_0.52.0_linux_amd64/frpc.ini\n"
    "else\n"
    "  echo '@no-ini'\n"
    "fi";

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// `word` as one shell word: unchanged when it holds only characters no shell treats specially
// (any URL without a query or fragment), otherwise in single quotes.
std::string ShellWord(std::string_view word) {
  constexpr std::string_view kPlain = "%+,-./:=@_~";
  bool plain = !word.empty() && std::ranges::all_of(word, [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kPlain.find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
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

// A line "EOF" inside the text of a here-document would end it early and run the rest of the
// text as commands.
bool EndsHereDocument(std::string_view text) {
  return text == "EOF" || text.starts_with("EOF\n") || text.ends_with("\nEOF") ||
         text.find("\nEOF\n") != std::string_view::npos;
}

}  // namespace

FRPCManager::FRPCManager(std::shared_ptr<incus::Executor> sshExecutor, std::string serverAddr,
                         int64_t serverPort, std::string token, std::string downloadBase,
                         FRPCVerify verify, std::optional<std::string> guardKey)
    : sshExecutor(std::move(sshExecutor)),
      serverAddr(std::move(serverAddr)),
      serverPort(serverPort),
      token(std::move(token)),
      downloadBase(std::move(downloadBase)),
      verify(std::move(verify)),
      guardKey(std::move(guardKey)) {
  while (this->downloadBase.ends_with('/')) this->downloadBase.pop_back();
  if (this->downloadBase.empty()) this->downloadBase = kDefaultFRPDownloadBase;
}

std::unique_ptr<FRPCManager> NewFRPCManager(std::shared_ptr<incus::Executor> sshExecutor,
                                            std::string serverAddr, int64_t serverPort,
                                            std::string token, std::string downloadBase,
                                            FRPCVerify verify,
                                            std::optional<std::string> guardKey) {
  return std::make_unique<FRPCManager>(std::move(sshExecutor), std::move(serverAddr), serverPort,
                                       std::move(token), std::move(downloadBase), std::move(verify),
                                       std::move(guardKey));
}

Status FRPCManager::Deploy(const FRPCConfig& config) const {
  return Deploy(std::span<const FRPCConfig>(&config, 1));
}

Status FRPCManager::Deploy(std::span<const FRPCConfig> services) const {
  if (services.empty()) return Fail("no services to forward", ErrorKind::kInvalid);
  // A proof under an empty key would be worthless, and one under a key serve does not hold would
  // be refused: nothing is written.
  if (GuardKeyMissing()) {
    return Fail("frp.port_guard is on but frp.guard_key is empty", ErrorKind::kInvalid);
  }
  const std::string& containerName = services.front().ContainerName;
  for (const FRPCConfig& service : services) {
    if (service.ContainerName != containerName) {
      return Fail(fmt::format("services of different containers given: {} and {}", containerName,
                              service.ContainerName),
                  ErrorKind::kInvalid);
    }
  }

  base::Result<std::string> installed =
      sshExecutor->ReadFromContainer(containerName, std::string(kInstalledTest));
  if (!installed) return Fail(Wrap("failed to check FRP installation", installed.error()));
  // Only this exact word installs; any other output (even a warning before it) skips, and a
  // missing installation then shows in the next step.
  if (TrimSpace(*installed) == "not_installed") {
    if (Status s = installFRP(containerName); !s)
      return Fail(Wrap("failed to install FRP", s.error()));
  }
  if (Status s = writeConfig(containerName, generateConfig(services)); !s) {
    return Fail(Wrap("failed to write config", s.error()));
  }
  if (Status s = createSystemdService(containerName); !s) {
    return Fail(Wrap("failed to create systemd service", s.error()));
  }
  if (Status s = startService(containerName); !s) {
    return Fail(Wrap("failed to start service", s.error()));
  }
  return {};
}

Status FRPCManager::Verify(const FRPCConfig& service) const {
  if (!verify.enabled) return {};
  Status accepted = WaitUntilAccepting(verify.hostIP, service.RemotePort, verify.timeout);
  if (accepted) return {};
  // Output of a command that prints the answer whatever happened; the executor's error otherwise.
  auto ask = [&](std::string_view command) {
    base::Result<std::string> out =
        sshExecutor->ExecuteInContainer(service.ContainerName, std::string(command));
    std::string text = out ? *out : out.error().message();
    while (text.ends_with('\n')) text.pop_back();
    return text;
  };
  const std::string state = ask(kStateCommand);
  const std::string log = ask(fmt::format("tail -n {} {} 2>&1 || true", kLogLines, kLogFile));
  return Fail(fmt::format("failed to verify service: public port {}:{} accepted no connection "
                          "within {} s ({})\nfrpc state: {}\nfrpc log (last {} lines of {}):\n{}",
                          verify.hostIP, service.RemotePort, verify.timeout.count(),
                          accepted.error().message(), state, kLogLines, kLogFile, log),
              ErrorKind::kUnavailable);
}

Status FRPCManager::Remove(const std::string& containerName) const {
  return run(containerName, std::string(kRemoveCommand));
}

Status FRPCManager::RemoveProxies(const std::string& containerName) const {
  const std::string command = "[ -e /opt/frp/frp_0.52.0_linux_amd64/frpc.ini ] || exit 0\n" +
                              fmt::format(kWriteConfigCommand, generateConfig({}));
  if (Status written = run(containerName, command); !written) {
    return Fail(Wrap("failed to write config", written.error()));
  }
  return {};
}

base::Result<FRPCInspection> FRPCManager::Inspect(const std::string& containerName) const {
  base::Result<std::string> output =
      sshExecutor->ReadFromContainer(containerName, fmt::format(kInspectCommand, kInstalledTest));
  if (!output) return Fail(std::move(output).error());
  FRPCInspection inspection;
  std::string_view rest = *output;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line == "@frpc installed") {
      inspection.Installed = true;
    } else if (line == "@unit installed") {
      inspection.UnitInstalled = true;
    } else if (line.starts_with("@state ")) {
      inspection.State = TrimSpace(line.substr(7));
    } else if (line == "@ini") {
      inspection.Config = std::string(rest);
      break;
    }
  }
  return inspection;
}

Status FRPCManager::Restart(const std::string& containerName) const {
  if (Status s = startService(containerName); !s) {
    return Fail(Wrap("failed to start service", s.error()));
  }
  return {};
}

Status FRPCManager::CheckSettings() const {
  const auto invalid = [](std::string_view why) {
    return Fail(fmt::format("invalid frp settings: {}", why), ErrorKind::kInvalid);
  };
  for (const auto& [key, value] :
       {std::pair<std::string_view, std::string_view>{"frp.server_addr", serverAddr},
        {"frp.token", token}}) {
    if (value.find_first_of("\r\n") != std::string_view::npos) {
      return invalid(fmt::format("{} must not contain line breaks", key));
    }
    if (value.find("{{") != std::string_view::npos) {
      return invalid(fmt::format("{} must not contain \"{{{{\"", key));
    }
  }
  if (serverPort < 1 || serverPort > 65535) {
    return invalid(fmt::format("frp.server_port {} is outside 1-65535", serverPort));
  }
  return {};
}

std::string FRPCManager::generateConfig(std::span<const FRPCConfig> services) const {
  std::string text = fmt::format(
      "[common]\nserver_addr = {}\nserver_port = {}\ntoken = {}\nlog_file = ./frpc.log\n"
      "log_level = info\n",
      serverAddr, serverPort, token);
  for (const FRPCConfig& service : services) {
    fmt::format_to(std::back_inserter(text),
                   "\n[{}]\ntype = tcp\nlocal_ip = 127.0.0.1\nlocal_port = {}\nremote_port = {}\n",
                   service.ServiceName, service.LocalPort, service.RemotePort);
    if (guardKey) {
      fmt::format_to(std::back_inserter(text), "{} = {}\n", kProofMetaKey,
                     GuardProof(*guardKey, service.ServiceName, service.RemotePort,
                                service.ContainerName, service.CreatedAt));
    }
  }
  return text;
}

FRPCManager::Plan FRPCManager::PlanDeploy(std::span<const FRPCConfig> services) const {
  FRPCManager masked(sshExecutor, serverAddr, serverPort, std::string(kMaskedToken), downloadBase,
                     verify);
  Plan plan;
  plan.config = masked.generateConfig(services);
  constexpr std::string_view kUnitStart = "<< 'EOF'\n";
  const std::string_view unit = kUnitCommand;
  const size_t from = unit.find(kUnitStart) + kUnitStart.size();
  plan.unit = std::string(unit.substr(from, unit.rfind("EOF") - from));
  plan.commands = {
      std::string(kInstalledTest),
      fmt::format("# only when the test answers not_installed:{}",
                  fmt::format(kInstallScript, ShellWord(downloadBase + std::string(kReleasePath)))),
      fmt::format(kWriteConfigCommand, plan.config),
      std::string(kUnitCommand),
      std::string(kStartCommand),
  };
  return plan;
}

Status FRPCManager::installFRP(const std::string& containerName) const {
  std::string url = downloadBase + std::string(kReleasePath);
  base::Result<std::string> output = sshExecutor->ExecuteDownloadInContainer(
      containerName, fmt::format(kInstallScript, ShellWord(url)));
  if (!output) return Fail(std::move(output).error());
  return {};
}

Status FRPCManager::writeConfig(const std::string& containerName, std::string_view config) const {
  if (EndsHereDocument(config)) {
    return Fail("frpc.ini text holds a line \"EOF\", which would end its here-document",
                ErrorKind::kInvalid);
  }
  return run(containerName, fmt::format(kWriteConfigCommand, config));
}

Status FRPCManager::createSystemdService(const std::string& containerName) const {
  return run(containerName, std::string(kUnitCommand));
}

Status FRPCManager::startService(const std::string& containerName) const {
  return run(containerName, std::string(kStartCommand));
}

// Runs `command` and drops its output, which no step looks at.
Status FRPCManager::run(const std::string& containerName, const std::string& command) const {
  base::Result<std::string> output = sshExecutor->ExecuteInContainer(containerName, command);
  if (!output) return Fail(std::move(output).error());
  return {};
}

}  // namespace tunnelsmith::frpc
