#include "internal/frpc/frpc_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <utility>

#include "internal/base/libcrypto.h"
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
// take turns on a lock of the folder /opt/frp, so what one holding the lock finds of another (one
// ended by its time limit) is left over and goes first. bash runs the EXIT trap when a signal ends
// it (the time limit's TERM), so its own folder goes too; wget runs as a job waited for, whose end
// by that signal bash does not report in the output. {} is the wget argument.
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

// frpc.ini holds the frp token, the admin password and the port guard's proofs, so it must never
// be readable by other users, not even for a moment, nor pass through a command line: the text
// arrives on standard input and goes to a new file of mode 0600 with a name of its own (two writers
// never share it), which is renamed over frpc.ini; that also replaces an older frpc.ini of a looser
// mode whole (-T: a folder in its place is an error, never a place to move the file into). It then
// says whether the [common] section changed ("@common same" or "@common changed"): frpc reloads
// only its proxies, so anything else needs a restart.
constexpr std::string_view kWriteConfigCommand =
    "set -e\n"
    "tmp=$(mktemp /opt/frp/frp_0.52.0_linux_amd64/frpc.ini.XXXXXX)\n"
    "trap 'rm -f \"$tmp\"' EXIT\n"
    "cat > \"$tmp\"\n"
    "common() { awk '/^[ \\t]*\\[/ { on = ($0 ~ /^[ \\t]*\\[common\\][ \\t]*$/) } on' \"$1\"; }\n"
    "if test -f /opt/frp/frp_0.52.0_linux_amd64/frpc.ini && "
    "test \"$(common \"$tmp\")\" = \"$(common /opt/frp/frp_0.52.0_linux_amd64/frpc.ini)\"; "
    "then common=same; else common=changed; fi\n"
    "mv -f -T \"$tmp\" /opt/frp/frp_0.52.0_linux_amd64/frpc.ini\n"
    "echo \"@common $common\"";

constexpr std::string_view kCommonSame = "@common same";

// The unit restarts frpc whenever it ends (frpc 0.52.0 ends with status 0 after a failed first
// login, which Restart=on-failure would take as a wanted end), without a limit on restarts, and
// starts it once the network is up. {} is the owner mark line.
constexpr std::string_view kUnitCommand =
    "cat > /etc/systemd/system/frpc.service << 'EOF'\n"
    "[Unit]\n"
    "Description=FRP Client\n"
    "Wants=network-online.target\n"
    "After=network-online.target\n"
    "StartLimitIntervalSec=0\n"
    "{}"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "User=root\n"
    "WorkingDirectory=/opt/frp/frp_0.52.0_linux_amd64\n"
    "ExecStart=/opt/frp/frp_0.52.0_linux_amd64/frpc -c /opt/frp/frp_0.52.0_linux_amd64/frpc.ini\n"
    "Restart=always\n"
    "RestartSec=2s\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n"
    "\n"
    "EOF";

constexpr std::string_view kMaskedToken = "********";

constexpr std::string_view kStartCommand =
    "systemctl daemon-reload && systemctl enable frpc && systemctl restart frpc";

// A running frpc reads frpc.ini again through its admin listener (the address and the credentials
// come from the file itself, so nothing secret is on the command line), keeping every proxy that
// did not change with its connections; when frpc is not running or the reload fails (an frpc
// started without the listener, a listener not up yet), frpc is restarted.
constexpr std::string_view kReloadCommand =
    "systemctl daemon-reload && systemctl enable frpc && "
    "{ systemctl is-active --quiet frpc && "
    "/opt/frp/frp_0.52.0_linux_amd64/frpc reload -c /opt/frp/frp_0.52.0_linux_amd64/frpc.ini || "
    "systemctl restart frpc; }";

constexpr std::string_view kAdminUser = "tunnelsmith";

constexpr std::string_view kRemoveCommand =
    "systemctl stop frpc && systemctl disable frpc && rm -f /etc/systemd/system/frpc.service";

// What a failed verification reports; both always succeed, so their output is the answer.
constexpr std::string_view kStateCommand = "systemctl is-active frpc || true";
constexpr std::string_view kLogFile = "/opt/frp/frp_0.52.0_linux_amd64/frpc.log";
constexpr int kLogLines = 20;

// Prints one marker line per fact (the unit file's lines each after "@u "), then frpc.ini after the
// marker "@ini". Standard error goes nowhere, so nothing but the file can follow the last marker.
// {} is the installed test.
constexpr std::string_view kInspectCommand =
    "exec 2>/dev/null\n"
    "echo \"@frpc $({})\"\n"
    "test -e /etc/systemd/system/frpc.service && echo '@unit installed' || echo '@unit missing'\n"
    "if test -f /etc/systemd/system/frpc.service; then\n"
    "  echo '@unit-file' && sed 's/^/@u /' /etc/systemd/system/frpc.service\n"
    "fi\n"
    "echo \"@state $(systemctl is-active frpc)\"\n"
    "if systemctl is-active --quiet frpc && test -f /opt/frp/frp_0.52.0_linux_amd64/frpc.ini; "
    "then\n"
    "  status=$(timeout 10 /opt/frp/frp_0.52.0_linux_amd64/frpc status -c "
    "/opt/frp/frp_0.52.0_linux_amd64/frpc.ini) && echo '@status' && printf '%s\\n' \"$status\" | "
    "sed 's/^/@p /'\n"
    "fi\n"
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

// HMAC-SHA256 of `message` under `key`, in lower-case hex. Callers made sure libcrypto loads
// (RequireGuardCrypto); should it vanish meanwhile, nothing half-made may be written.
std::string KeyedHash(std::string_view key, std::string_view message) {
  base::Result<const base::Libcrypto*> lib = base::LoadLibcrypto();
  if (!lib) std::abort();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // An empty key still needs a valid pointer: HMAC reads a null key as "reuse the last one".
  static const unsigned char kNoKey = 0;
  const unsigned char* keyBytes =
      key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  if ((*lib)->HMAC((*lib)->EVP_sha256(), keyBytes, static_cast<int>(key.size()),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                   digest.data(), &length) == nullptr) {
    std::abort();
  }
  std::string hex;
  for (unsigned int i = 0; i < length; ++i)
    fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

// A line "EOF" inside the text of a here-document would end it early and run the rest of the
// text as commands.
bool EndsHereDocument(std::string_view text) {
  return text == "EOF" || text.starts_with("EOF\n") || text.ends_with("\nEOF") ||
         text.find("\nEOF\n") != std::string_view::npos;
}

// Where the executor reaches the container of `service`.
const std::string& TargetOf(const FRPCConfig& service) {
  return service.Target.empty() ? service.ContainerName : service.Target;
}

}  // namespace

FRPCManager::FRPCManager(std::shared_ptr<incus::Executor> sshExecutor, std::string serverAddr,
                         int64_t serverPort, std::string token, std::string downloadBase,
                         FRPCVerify verify, std::optional<std::string> guardKey, FRPCLocal local)
    : sshExecutor(std::move(sshExecutor)),
      serverAddr(std::move(serverAddr)),
      serverPort(serverPort),
      token(std::move(token)),
      downloadBase(std::move(downloadBase)),
      verify(std::move(verify)),
      guardKey(std::move(guardKey)),
      local(std::move(local)) {
  while (this->downloadBase.ends_with('/')) this->downloadBase.pop_back();
  if (this->downloadBase.empty()) this->downloadBase = kDefaultFRPDownloadBase;
}

std::unique_ptr<FRPCManager> NewFRPCManager(std::shared_ptr<incus::Executor> sshExecutor,
                                            std::string serverAddr, int64_t serverPort,
                                            std::string token, std::string downloadBase,
                                            FRPCVerify verify, std::optional<std::string> guardKey,
                                            FRPCLocal local) {
  return std::make_unique<FRPCManager>(std::move(sshExecutor), std::move(serverAddr), serverPort,
                                       std::move(token), std::move(downloadBase), std::move(verify),
                                       std::move(guardKey), std::move(local));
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
  const std::string& containerName = TargetOf(services.front());
  for (const FRPCConfig& service : services) {
    if (TargetOf(service) != containerName) {
      return Fail(fmt::format("services of different containers given: {} and {}", containerName,
                              TargetOf(service)),
                  ErrorKind::kInvalid);
    }
  }
  // The admin password is an HMAC: without libcrypto no frpc.ini can be written.
  if (Status crypto = RequireGuardCrypto(); !crypto) {
    return Fail(Wrap("failed to write config", crypto.error()));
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
  bool commonChanged = true;
  if (Status s = writeConfig(containerName, generateConfig(services), commonChanged); !s) {
    return Fail(Wrap("failed to write config", s.error()));
  }
  if (Status s = createSystemdService(containerName); !s) {
    return Fail(Wrap("failed to create systemd service", s.error()));
  }
  if (Status s = commonChanged ? startService(containerName) : reloadService(containerName); !s) {
    return Fail(Wrap("failed to start service", s.error()));
  }
  return {};
}

Status FRPCManager::Verify(const FRPCConfig& service) const {
  // A UDP port accepts no connection to wait for.
  if (!verify.enabled || service.Type == "udp") return {};
  Status accepted = WaitUntilAccepting(verify.hostIP, service.RemotePort, verify.timeout);
  if (accepted) return {};
  // Output of a command that prints the answer whatever happened; the executor's error otherwise.
  auto ask = [&](std::string_view command) {
    base::Result<std::string> out =
        sshExecutor->ExecuteInContainer(TargetOf(service), std::string(command));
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
  if (Status crypto = RequireGuardCrypto(); !crypto) {
    return Fail(Wrap("failed to write config", crypto.error()));
  }
  // frpc.ini, without any proxy, on standard input as ever.
  const std::string command = "[ -e /opt/frp/frp_0.52.0_linux_amd64/frpc.ini ] || exit 0\n" +
                              std::string(kWriteConfigCommand);
  base::Result<std::string> written = sshExecutor->ExecuteWithInput(
      containerName, command, configText(containerName, {}, token, std::nullopt) + "\n");
  if (!written) return Fail(Wrap("failed to write config", written.error()));
  return {};
}

base::Result<FRPCInspection> FRPCManager::Inspect(const std::string& containerName) const {
  base::Result<std::string> output =
      sshExecutor->ReadFromContainer(containerName, fmt::format(kInspectCommand, kInstalledTest));
  if (!output) {
    // What the command printed ends with frpc.ini, which holds secrets: never in an error.
    std::string message = output.error().message();
    if (size_t at = message.find("\n@ini\n"); at != std::string::npos) {
      message = message.substr(0, at) + "\n@ini (not shown)\n";
    }
    return Fail(base::WrapAs(std::move(message), std::move(output).error()));
  }
  FRPCInspection inspection;
  bool inTable = false;  // among the rows of a table of `frpc status`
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
    } else if (line == "@status") {
      inspection.Running.emplace();
    } else if (line.starts_with("@p ") && inspection.Running) {
      // frpc 0.52.0 prints a table per proxy type: the type in capitals, a header line beginning
      // with "Name", then one row per proxy (name, status, local address, plugin, remote address,
      // error), columns padded with blanks.
      const std::string_view row = TrimSpace(line.substr(3));
      const size_t blank = row.find_first_of(" \t");
      if (row.starts_with("Name ")) {
        inTable = true;
        continue;
      }
      if (row.empty() || blank == std::string_view::npos || !inTable) {
        inTable = inTable && !row.empty();
        continue;
      }
      RunningProxy proxy{.Name = std::string(row.substr(0, blank))};
      const std::string_view after = TrimSpace(row.substr(blank));
      proxy.Running = after.starts_with("running ") || after == "running";
      // A running proxy's remote address is the second field holding ':' (the local address is
      // the first; the plugin column between them, when there is one, holds none). Only then: the
      // error column of a proxy that failed may hold addresses too.
      int colons = 0;
      for (std::string_view rest = after; proxy.Running && !rest.empty();) {
        const size_t end = rest.find_first_of(" \t");
        const std::string_view field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : TrimSpace(rest.substr(end));
        const size_t colon = field.rfind(':');
        if (colon == std::string_view::npos || ++colons < 2) continue;
        const std::string_view digits = field.substr(colon + 1);
        if (!digits.empty() && digits.size() <= 5 &&
            std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
          proxy.RemotePort = std::stoll(std::string(digits));
        }
        break;
      }
      inspection.Running->push_back(std::move(proxy));
    } else if (line == "@unit-file") {
      inspection.Unit.emplace();
    } else if (line.starts_with("@u ") && inspection.Unit) {
      const std::string_view unitLine = line.substr(3);
      inspection.Unit->append(unitLine).push_back('\n');
      const std::string key = std::string(kOwnerKey) + "=";
      if (inspection.Owner.empty() && unitLine.starts_with(key)) {
        inspection.Owner = TrimSpace(unitLine.substr(key.size()));
      }
    } else if (line == "@ini") {
      inspection.Config = std::string(rest);
      break;
    }
  }
  return inspection;
}

Status FRPCManager::Reload(const std::string& containerName) const {
  if (Status s = reloadService(containerName); !s) {
    return Fail(Wrap("failed to start service", s.error()));
  }
  return {};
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
  return configText(services.empty() ? std::string() : services.front().ContainerName, services,
                    token, std::nullopt);
}

std::string FRPCManager::configText(const std::string& container,
                                    std::span<const FRPCConfig> services,
                                    std::string_view shownToken,
                                    std::optional<std::string_view> shownPassword) const {
  std::string text = fmt::format(
      "[common]\nserver_addr = {}\nserver_port = {}\ntoken = {}\nlog_file = ./frpc.log\n"
      "log_level = info\nlogin_fail_exit = false\nadmin_addr = 127.0.0.1\nadmin_port = {}\n"
      "admin_user = {}\nadmin_pwd = {}\n",
      serverAddr, serverPort, shownToken, local.adminPort, kAdminUser,
      shownPassword ? std::string(*shownPassword) : AdminPassword(container));
  for (const FRPCConfig& service : services) {
    // A plan (secrets masked) shows no proofs, as it never did.
    std::optional<std::string> proof;
    if (guardKey && !shownPassword) {
      proof = GuardProof(*guardKey, service.ServiceName, service.RemotePort, service.ContainerName,
                         service.CreatedAt);
    }
    text += RenderIniSection(SectionOf(service, std::move(proof)));
  }
  return text;
}

ProxySection SectionOf(const FRPCConfig& service, std::optional<std::string> proof) {
  ProxySection section{.Name = service.ServiceName,
                       .Type = service.Type.empty() ? std::string("tcp") : service.Type,
                       .Options = {{"local_ip", "127.0.0.1"},
                                   {"local_port", std::to_string(service.LocalPort)},
                                   {"remote_port", std::to_string(service.RemotePort)}}};
  if (!service.ProxyProtocol.empty()) {
    section.Options.emplace_back("proxy_protocol_version", service.ProxyProtocol);
  }
  if (proof) section.Options.emplace_back(std::string(kProofMetaKey), std::move(*proof));
  return section;
}

std::string RenderIniSection(const ProxySection& section) {
  std::string text = fmt::format("\n[{}]\ntype = {}\n", section.Name, section.Type);
  for (const auto& [key, value] : section.Options) {
    fmt::format_to(std::back_inserter(text), "{} = {}\n", key, value);
  }
  return text;
}

std::string FRPCManager::AdminPassword(std::string_view containerName) const {
  // The same keyed hash as the port guard's proofs, under another key (the token) and over a
  // message of one line (a proof's has several), so no proof is ever an admin password.
  return KeyedHash(token, fmt::format("frpc-admin:{}", containerName));
}

std::string FRPCManager::UnitText(std::string_view owner) {
  const std::string mark = owner.empty() ? std::string() : fmt::format("{}={}\n", kOwnerKey, owner);
  const std::string command = fmt::format(kUnitCommand, mark);
  constexpr std::string_view kUnitStart = "<< 'EOF'\n";
  const size_t from = command.find(kUnitStart) + kUnitStart.size();
  return command.substr(from, command.rfind("EOF") - from);
}

base::Result<std::string> FRPCManager::Owner(bool create) const {
  if (!local.owner) return std::string();
  return local.owner(create);
}

FRPCManager::Plan FRPCManager::PlanDeploy(std::span<const FRPCConfig> services) const {
  Plan plan;
  plan.config = configText(services.empty() ? std::string() : services.front().ContainerName,
                           services, kMaskedToken, kMaskedToken);
  // A plan makes nothing, not even the database's id: without one the mark says so.
  base::Result<std::string> owner = Owner(false);
  std::string shownOwner = owner ? *owner : std::string();
  if (local.owner && shownOwner.empty())
    shownOwner = "(this database's id, made by the deployment)";
  plan.unit = UnitText(shownOwner);
  plan.commands = {
      std::string(kInstalledTest),
      fmt::format("# only when the test answers not_installed:{}",
                  fmt::format(kInstallScript, ShellWord(downloadBase + std::string(kReleasePath)))),
      fmt::format("# with frpc.ini on standard input:\n{}", kWriteConfigCommand),
      fmt::format(kUnitCommand, shownOwner.empty() ? std::string()
                                                   : fmt::format("{}={}\n", kOwnerKey, shownOwner)),
      fmt::format("# when frpc.ini's [common] is as before:\n{}", kReloadCommand),
      fmt::format("# otherwise:\n{}", kStartCommand),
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

Status FRPCManager::writeConfig(const std::string& containerName, std::string_view config,
                                bool& commonChanged) const {
  // No here-document carries the text any more; a line "EOF" is still refused, as it always was.
  if (EndsHereDocument(config)) {
    return Fail("frpc.ini text holds a line \"EOF\", which would end its here-document",
                ErrorKind::kInvalid);
  }
  // The file ends with one empty line, as it did when a here-document wrote it.
  base::Result<std::string> output = sshExecutor->ExecuteWithInput(
      containerName, std::string(kWriteConfigCommand), std::string(config) + "\n");
  if (!output) return Fail(std::move(output).error());
  commonChanged = TrimSpace(*output) != kCommonSame;
  return {};
}

Status FRPCManager::createSystemdService(const std::string& containerName) const {
  base::Result<std::string> owner = Owner(true);
  if (!owner) return Fail(Wrap("failed to read the database's id", owner.error()));
  const std::string mark =
      owner->empty() ? std::string() : fmt::format("{}={}\n", kOwnerKey, *owner);
  return run(containerName, fmt::format(kUnitCommand, mark));
}

Status FRPCManager::startService(const std::string& containerName) const {
  return run(containerName, std::string(kStartCommand));
}

Status FRPCManager::reloadService(const std::string& containerName) const {
  return run(containerName, std::string(kReloadCommand));
}

// Runs `command` and drops its output, which no step looks at.
Status FRPCManager::run(const std::string& containerName, const std::string& command) const {
  base::Result<std::string> output = sshExecutor->ExecuteInContainer(containerName, command);
  if (!output) return Fail(std::move(output).error());
  return {};
}

}  // namespace tunnelsmith::frpc
