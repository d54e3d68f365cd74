// frpc provisioning: installs frp 0.52.0 in an Incus container when it is missing, writes the frp
// client configuration frpc.ini and the systemd unit `frpc`, and reloads or (re)starts frpc; also
// owns the command that stops and removes the unit. Everything runs as bash text through the
// executor; texts holding secrets (frpc.ini) go to the command's standard input.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/incus/executor.h"

namespace tunnelsmith::frpc {

// One service to forward from a container, as the deployer hands it over.
struct FRPCConfig {
  std::string ContainerName;
  std::string ServiceName;  // also the name of the frpc proxy section
  int64_t LocalPort = 0;    // the port the service listens on inside the container
  int64_t RemotePort = 0;   // the public port on the frp server
  std::string Domain;       // carried along; no text here uses it
  // The stored record's created_at, which tells this deployment of the name from earlier ones:
  // part of the port guard's proof (port_guard.h).
  base::Time CreatedAt{};
  // Where the executor reaches the container (incus::TargetOf: "PROJECT/NAME" outside the
  // client's current project); empty: ContainerName.
  std::string Target{};
  // frp's proxy type: "tcp" (every HTTP and TLS service, and raw TCP) or "udp".
  std::string Type = "tcp";
  // frp's proxy_protocol_version towards the application ("v1", "v2"); empty: none.
  std::string ProxyProtocol{};
};

// One proxy section of frpc's configuration as data: its name, its type and its other options in
// the order they are written, so that every configuration format renders the same proxies from
// one model (RenderIniSection for frpc.ini).
struct ProxySection {
  std::string Name;
  std::string Type;
  std::vector<std::pair<std::string, std::string>> Options;
};

// The section of `service`; `proof` (the port guard's, port_guard.h) goes last when given.
ProxySection SectionOf(const FRPCConfig& service, std::optional<std::string> proof = std::nullopt);

// "\n[NAME]\ntype = TYPE\n" and a line "KEY = VALUE" for each option.
std::string RenderIniSection(const ProxySection& section);

// A proxy as the running frpc reports it (`frpc status`).
struct RunningProxy {
  std::string Name;
  bool Running = false;    // its status is "running" (not "start error", "wait start", ...)
  int64_t RemotePort = 0;  // the port of its remote address; 0 when it shows none
};

// What a container holds of frpc, as Inspect reads it.
struct FRPCInspection {
  bool Installed = false;               // the frpc executable is in place
  bool UnitInstalled = false;           // the unit file /etc/systemd/system/frpc.service exists
  std::string State{};                  // what `systemctl is-active frpc` prints: "active", ...
  std::optional<std::string> Config{};  // frpc.ini, when the file exists
  std::optional<std::string> Unit{};    // the unit file's text, when it is a file
  std::string Owner{};                  // the unit's owner mark (the database's id); "": none
  // The proxies frpc runs, from its admin listener; absent when frpc is not active or could not
  // be asked (an frpc without the listener, one that never logged in).
  std::optional<std::vector<RunningProxy>> Running{};
};

// The unit key that names the database owning a unit: "X-Tunnelsmith-Database=ID" in [Unit]
// (systemd ignores keys beginning with "X-").
inline constexpr std::string_view kOwnerKey = "X-Tunnelsmith-Database";

// The port of frpc's admin listener on the container's loopback (setting frp.admin_port).
inline constexpr int64_t kDefaultAdminPort = 7400;

// What a container's frpc gets beside the server settings.
struct FRPCLocal {
  int64_t adminPort = kDefaultAdminPort;
  // The id of the database that owns the units written (FRPCInspection::Owner), asked for when a
  // unit is written or shown: with `create` it is made when the database has none yet, without it
  // an empty text stands for none. Unset: units carry no mark.
  std::function<base::Result<std::string>(bool create)> owner{};
};

// Where frp releases are downloaded from when no download base is configured.
inline constexpr std::string_view kDefaultFRPDownloadBase =
    "https://github.com/fatedier/frp/releases/download";

// The check after a restart that the frp server forwards the public port (deploy.verify).
struct FRPCVerify {
  bool enabled = false;
  std::string hostIP;                // where the public ports are reached (traefik.host_ip)
  std::chrono::seconds timeout{15};  // how long to wait for the port (deploy.verify_timeout)
};

// Immutable after construction, so one instance may serve several threads. Nothing here
// serialises two deployments into the same container; the caller does.
class FRPCManager {
 public:
  FRPCManager(std::shared_ptr<incus::Executor> sshExecutor, std::string serverAddr,
              int64_t serverPort, std::string token, std::string downloadBase,
              FRPCVerify verify = {}, std::optional<std::string> guardKey = std::nullopt,
              FRPCLocal local = {});

  // Provisions the container of `config` for that one service: frpc.ini then forwards only it.
  base::Status Deploy(const FRPCConfig& config) const;
  // Provisions one container for all of `services` (at least one, all naming the same container):
  // installs frp when the installed test prints "not_installed" (the test runs `frpc --version`
  // and wants 0.52.0, so a broken installation counts as missing; the installation runs under the
  // executor's download time limit, every other command under its usual one), writes frpc.ini
  // (through standard input) with one proxy section per service in the given order, writes the
  // unit, then reloads systemd, enables `frpc` and has it read frpc.ini again: `frpc reload` when
  // [common] is as before and frpc runs, so the connections of unchanged proxies stay open;
  // `systemctl restart frpc` when [common] is new or changed (an frpc.ini of an older version,
  // without the admin listener, among them), frpc is not running or the reload fails. Stops at the
  // first failure with "failed to check FRP installation: ", "failed to install FRP: ", "failed to
  // write config: ", "failed to create systemd service: " or "failed to start service: " before
  // the executor's error; undoes nothing. With the port guard on and no key, refuses before any
  // command runs.
  base::Status Deploy(std::span<const FRPCConfig> services) const;

  // When verification is on, waits until the public port of `service` accepts a connection on
  // the verification host. Otherwise, for a udp proxy, or when it does, succeeds. The error names
  // the port, frpc's state (`systemctl is-active frpc`) and the last lines of frpc's log file:
  //   failed to verify service: public port HOST:PORT accepted no connection within N s (CAUSE)
  //   frpc state: STATE
  //   frpc log (last 20 lines of /opt/frp/frp_0.52.0_linux_amd64/frpc.log):
  //   LINES
  base::Status Verify(const FRPCConfig& service) const;

  // Stops and disables `frpc` and deletes its unit file; frp and frpc.ini stay. Returns the
  // executor's error unchanged. A failed stop leaves the unit enabled and its file in place.
  base::Status Remove(const std::string& containerName) const;

  // Leaves an existing frpc.ini of the container with its [common] section only, the proxy
  // sections of services that are gone dropped (the unit is not touched); a container without
  // frpc.ini is left as it is. Errors: "failed to write config: " before the executor's error.
  base::Status RemoveProxies(const std::string& containerName) const;

  // Reads the container's frpc installation (present when the installed test says so), unit,
  // unit state, the proxies a running frpc reports (`frpc status` over its admin listener) and
  // frpc.ini with one command; changes nothing. Errors: the executor's, with what it printed of
  // frpc.ini left out.
  base::Result<FRPCInspection> Inspect(const std::string& containerName) const;

  // Reloads systemd, enables `frpc` and restarts it, as the last step of Deploy does. Errors:
  // "failed to start service: " before the executor's error.
  base::Status Restart(const std::string& containerName) const;
  // The same, but a running frpc only reloads frpc.ini (restarted when it is not running or the
  // reload fails), as Deploy does while [common] is unchanged.
  base::Status Reload(const std::string& containerName) const;

  // Refuses frp settings that frpc.ini cannot carry: a server address or token with a line break
  // (it would end its line and start another) or "{{" (frpc renders the file as a template), and a
  // server port outside 1-65535. Errors: "invalid frp settings: frp.token must not contain ...".
  base::Status CheckSettings() const;

  // What the executor's Incus client knows of its remotes and projects (Executor::Client).
  base::Result<incus::Executor::ClientView> Client() const { return sshExecutor->Client(); }
  // The client's current project; "default" when it cannot be read.
  std::string CurrentProject() const {
    base::Result<std::string> project = sshExecutor->CurrentProject();
    return project && !project->empty() ? *project : std::string("default");
  }

  // The frp server's address (frp.server_addr): where raw tcp and udp services are reached.
  const std::string& ServerAddr() const { return serverAddr; }

  // Whether the port guard is on without its key: proofs can then be neither written nor
  // checked, only looked for (a read-only command may run so; Deploy refuses).
  bool GuardKeyMissing() const { return guardKey && guardKey->empty(); }

  // The frpc.ini text: [common] with the server, token and log settings, login_fail_exit = false
  // (frpc keeps trying when the server is unreachable) and the admin listener on 127.0.0.1 with
  // its user and password, then one proxy section per service. Fields are inserted verbatim. With
  // a guard key (frp.port_guard on), each proxy section ends with "meta_tunnelsmith_proof = HEX",
  // the port guard's proof (port_guard.h) of its name, port, container and CreatedAt. Needs
  // libcrypto (RequireGuardCrypto) for the password.
  std::string generateConfig(std::span<const FRPCConfig> services) const;

  // The admin listener's password of the container's frpc: HMAC-SHA256 under the frp token of
  // "frpc-admin:CONTAINER", in lower-case hex. Each container's own, so a user of one container
  // cannot drive another's frpc; nothing is stored. Never shown.
  std::string AdminPassword(std::string_view containerName) const;

  // The unit file's text, marked with `owner` (no mark when empty).
  static std::string UnitText(std::string_view owner);

  // The id of the database owning the units this manager writes; empty when there is none yet
  // and `create` is false, or when no owner is set. Errors: the store's.
  base::Result<std::string> Owner(bool create) const;

  // What Deploy(services) would do, without running anything: the frpc.ini text with the token
  // shown as "********", the unit file, and the container commands in the order Deploy runs them
  // (the installation only when the installed test answers "not_installed"; the frpc.ini text, with
  // the token and the admin password shown as "********", goes to the standard input of the
  // command that writes it; of the last two, the restart runs when [common] changed). Nothing is
  // checked, and no owner id is made.
  struct Plan {
    std::string config;
    std::string unit;
    std::vector<std::string> commands;
  };
  Plan PlanDeploy(std::span<const FRPCConfig> services) const;

 private:
  base::Status installFRP(const std::string& containerName) const;
  // Writes frpc.ini; `commonChanged` tells whether its [common] section differs from the file's
  // before (or there was none).
  base::Status writeConfig(const std::string& containerName, std::string_view config,
                           bool& commonChanged) const;
  base::Status createSystemdService(const std::string& containerName) const;
  base::Status startService(const std::string& containerName) const;
  base::Status reloadService(const std::string& containerName) const;
  // frpc.ini for `container` (whose admin password it carries) with `services`.
  std::string configText(const std::string& container, std::span<const FRPCConfig> services,
                         std::string_view shownToken,
                         std::optional<std::string_view> shownPassword) const;
  base::Status run(const std::string& containerName, const std::string& command) const;

  std::shared_ptr<incus::Executor> sshExecutor;
  std::string serverAddr;
  int64_t serverPort;
  std::string token;
  std::string downloadBase;  // without a trailing '/'
  FRPCVerify verify;
  std::optional<std::string> guardKey;  // set while the port guard is on; never logged
  FRPCLocal local;
};

// `downloadBase` is the part of the release URL before "/v0.52.0/" (setting frp.download_base);
// empty means kDefaultFRPDownloadBase.
std::unique_ptr<FRPCManager> NewFRPCManager(std::shared_ptr<incus::Executor> sshExecutor,
                                            std::string serverAddr, int64_t serverPort,
                                            std::string token, std::string downloadBase,
                                            FRPCVerify verify = {},
                                            std::optional<std::string> guardKey = std::nullopt,
                                            FRPCLocal local = {});

}  // namespace tunnelsmith::frpc
