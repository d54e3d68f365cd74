#include "internal/core/frpc_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace tunnelsmith::core {
namespace {

using base::ErrorKind;
using base::Fail;
using base::Status;
using base::Wrap;

constexpr std::string_view kInstalledTest =
    "test -f /opt/frp/frp_0.52.0_linux_amd64/frpc && echo 'installed' || echo 'not_installed'";

constexpr std::string_view kReleasePath = "/v0.52.0/frp_0.52.0_linux_amd64.tar.gz";

// {} is the wget argument.
constexpr std::string_view kInstallScript =
    "\n"
    "set -e\n"
    "mkdir -p /opt/frp\n"
    "cd /opt/frp\n"
    "wget -q {}\n"
    "tar -xzf frp_0.52.0_linux_amd64.tar.gz\n"
    "rm frp_0.52.0_linux_amd64.tar.gz\n"
    "echo \"FRP installed successfully\"\n";

// frpc.ini holds the frp token, so it must never be readable by other users, not even for a
// moment: it is written to a file created under umask 077 (mode 0600) and renamed over frpc.ini,
// which also replaces an older frpc.ini of a looser mode whole. {} is the frpc.ini text.
constexpr std::string_view kWriteConfigCommand =
    "umask 077 && cat > /opt/frp/frp_0.52.0_linux_amd64/frpc.ini.tmp << 'EOF' && "
    "mv -f /opt/frp/frp_0.52.0_linux_amd64/frpc.ini.tmp /opt/frp/frp_0.52.0_linux_amd64/frpc.ini\n"
    "{}\n"
    "EOF";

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

constexpr std::string_view kStartCommand =
    "systemctl daemon-reload && systemctl enable frpc && systemctl restart frpc";

constexpr std::string_view kRemoveCommand =
    "systemctl stop frpc && systemctl disable frpc && rm -f /etc/systemd/system/frpc.service";

// Prints one marker line per fact, then frpc.ini after the marker "@ini". Standard error goes
// nowhere, so nothing but the file can follow the last marker.
constexpr std::string_view kInspectCommand =
    "exec 2>/dev/null\n"
    "test -f /opt/frp/frp_0.52.0_linux_amd64/frpc && echo '@frpc installed' || echo '@frpc "
    "missing'\n"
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
                         int64_t serverPort, std::string token, std::string downloadBase)
    : sshExecutor(std::move(sshExecutor)),
      serverAddr(std::move(serverAddr)),
      serverPort(serverPort),
      token(std::move(token)),
      downloadBase(std::move(downloadBase)) {
  while (this->downloadBase.ends_with('/')) this->downloadBase.pop_back();
  if (this->downloadBase.empty()) this->downloadBase = kDefaultFRPDownloadBase;
}

std::unique_ptr<FRPCManager> NewFRPCManager(std::shared_ptr<incus::Executor> sshExecutor,
                                            std::string serverAddr, int64_t serverPort,
                                            std::string token, std::string downloadBase) {
  return std::make_unique<FRPCManager>(std::move(sshExecutor), std::move(serverAddr), serverPort,
                                       std::move(token), std::move(downloadBase));
}

Status FRPCManager::Deploy(const FRPCConfig& config) const {
  return Deploy(std::span<const FRPCConfig>(&config, 1));
}

Status FRPCManager::Deploy(std::span<const FRPCConfig> services) const {
  if (services.empty()) return Fail("no services to forward", ErrorKind::kInvalid);
  const std::string& containerName = services.front().ContainerName;
  for (const FRPCConfig& service : services) {
    if (service.ContainerName != containerName) {
      return Fail(fmt::format("services of different containers given: {} and {}", containerName,
                              service.ContainerName),
                  ErrorKind::kInvalid);
    }
  }

  base::Result<std::string> installed =
      sshExecutor->ExecuteInContainer(containerName, std::string(kInstalledTest));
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

Status FRPCManager::Remove(const std::string& containerName) const {
  return run(containerName, std::string(kRemoveCommand));
}

base::Result<FRPCInspection> FRPCManager::Inspect(const std::string& containerName) const {
  base::Result<std::string> output =
      sshExecutor->ExecuteInContainer(containerName, std::string(kInspectCommand));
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

std::string FRPCManager::generateConfig(std::span<const FRPCConfig> services) const {
  std::string text = fmt::format(
      "[common]\nserver_addr = {}\nserver_port = {}\ntoken = {}\nlog_file = ./frpc.log\n"
      "log_level = info\n",
      serverAddr, serverPort, token);
  for (const FRPCConfig& service : services) {
    fmt::format_to(std::back_inserter(text),
                   "\n[{}]\ntype = tcp\nlocal_ip = 127.0.0.1\nlocal_port = {}\nremote_port = {}\n",
                   service.ServiceName, service.LocalPort, service.RemotePort);
  }
  return text;
}

Status FRPCManager::installFRP(const std::string& containerName) const {
  std::string url = downloadBase + std::string(kReleasePath);
  return run(containerName, fmt::format(kInstallScript, ShellWord(url)));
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

}  // namespace tunnelsmith::core
