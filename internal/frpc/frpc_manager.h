// frpc provisioning: installs frp 0.52.0 in an Incus container when it is missing, writes the frp
// client configuration frpc.ini and the systemd unit `frpc`, and (re)starts the unit; also owns the
// command that stops and removes the unit. Everything runs as bash text through the executor.
#pragma once

#include <chrono>
#include <cstdint>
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
};

// What a container holds of frpc, as Inspect reads it.
struct FRPCInspection {
  bool Installed = false;               // the frpc executable is in place
  bool UnitInstalled = false;           // the unit file /etc/systemd/system/frpc.service exists
  std::string State{};                  // what `systemctl is-active frpc` prints: "active", ...
  std::optional<std::string> Config{};  // frpc.ini, when the file exists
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
              FRPCVerify verify = {}, std::optional<std::string> guardKey = std::nullopt);

  // Provisions the container of `config` for that one service: frpc.ini then forwards only it.
  base::Status Deploy(const FRPCConfig& config) const;
  // Provisions one container for all of `services` (at least one, all naming the same container):
  // installs frp when the installed test prints "not_installed" (the test runs `frpc --version`
  // and wants 0.52.0, so a broken installation counts as missing; the installation runs under the
  // executor's download time limit, every other command under its usual one), writes frpc.ini
  // with one proxy section per service in the given order, writes the unit, then reloads systemd
  // and enables and restarts `frpc`. Stops at the first failure with "failed to check FRP
  // installation: ", "failed to install FRP: ", "failed to write config: ", "failed to create
  // systemd service: " or "failed to start service: " before the executor's error; undoes nothing.
  // With the port guard on and no key, refuses before any command runs.
  base::Status Deploy(std::span<const FRPCConfig> services) const;

  // When verification is on, waits until the public port of `service` accepts a connection on
  // the verification host. Otherwise, or when it does, succeeds. The error names the port, frpc's
  // state (`systemctl is-active frpc`) and the last lines of frpc's log file:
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
  // unit state and frpc.ini with one command; changes nothing. Errors: the executor's, unchanged.
  base::Result<FRPCInspection> Inspect(const std::string& containerName) const;

  // Reloads systemd, enables `frpc` and restarts it, as the last step of Deploy does. Errors:
  // "failed to start service: " before the executor's error.
  base::Status Restart(const std::string& containerName) const;

  // Refuses frp settings that frpc.ini cannot carry: a server address or token with a line break
  // (it would end its line and start another) or "{{" (frpc renders the file as a template), and a
  // server port outside 1-65535. Errors: "invalid frp settings: frp.token must not contain ...".
  base::Status CheckSettings() const;

  // What the executor's Incus client knows of its remotes and projects (Executor::Client).
  base::Result<incus::Executor::ClientView> Client() const { return sshExecutor->Client(); }

  // Whether the port guard is on without its key: proofs can then be neither written nor
  // checked, only looked for (a read-only command may run so; Deploy refuses).
  bool GuardKeyMissing() const { return guardKey && guardKey->empty(); }

  // The frpc.ini text: [common] with the server, token and log settings, then one proxy section
  // per service. Fields are inserted verbatim. With a guard key (frp.port_guard on), each proxy
  // section ends with "meta_tunnelsmith_proof = HEX", the port guard's proof (port_guard.h) of its
  // name, port, container and CreatedAt.
  std::string generateConfig(std::span<const FRPCConfig> services) const;

  // What Deploy(services) would do, without running anything: the frpc.ini text with the token
  // shown as "********", the unit file, and the container commands in the order Deploy runs them
  // (the installation only when the installed test answers "not_installed"; the frpc.ini text in
  // them masked too). Nothing is checked.
  struct Plan {
    std::string config;
    std::string unit;
    std::vector<std::string> commands;
  };
  Plan PlanDeploy(std::span<const FRPCConfig> services) const;

 private:
  base::Status installFRP(const std::string& containerName) const;
  base::Status writeConfig(const std::string& containerName, std::string_view config) const;
  base::Status createSystemdService(const std::string& containerName) const;
  base::Status startService(const std::string& containerName) const;
  base::Status run(const std::string& containerName, const std::string& command) const;

  std::shared_ptr<incus::Executor> sshExecutor;
  std::string serverAddr;
  int64_t serverPort;
  std::string token;
  std::string downloadBase;  // without a trailing '/'
  FRPCVerify verify;
  std::optional<std::string> guardKey;  // set while the port guard is on; never logged
};

// `downloadBase` is the part of the release URL before "/v0.52.0/" (setting frp.download_base);
// empty means kDefaultFRPDownloadBase.
std::unique_ptr<FRPCManager> NewFRPCManager(std::shared_ptr<incus::Executor> sshExecutor,
                                            std::string serverAddr, int64_t serverPort,
                                            std::string token, std::string downloadBase,
                                            FRPCVerify verify = {},
                                            std::optional<std::string> guardKey = std::nullopt);

}  // namespace tunnelsmith::frpc
