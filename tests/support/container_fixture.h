// Stand-in Incus containers for end-to-end tests. The fixture makes a test root under /tmp and
// puts the fake `incus` of tests/fixtures/incus first on PATH. `incus exec NAME -- bash -c CMD`
// then runs CMD with the real bash as root in a private mount namespace where the container's
// folders are /opt and /etc/systemd/system, so provisioning runs for real (the script, wget, tar,
// here-documents, file modes) without touching the host. Needs root and `unshare --mount`.
//
// Test root layout:
//   containers/NAME/           one folder per container; a container exists when its folder does
//   containers/NAME/opt/       the container's /opt
//   containers/NAME/systemd/   the container's /etc/systemd/system
//   containers/NAME/systemctl.log, wget.log   one line per call of the stand-ins in NAME
//   containers/NAME/units/UNIT                the state `systemctl is-active UNIT` prints there
//   containers/NAME/frpc.running              the frpc.ini the running frpc read (at its start
//                                             or its last `frpc reload`)
//   containers/NAME/frpc-admin.log            one line per request to frpc's admin listener
//   containers/NAME/stopped                   NAME is stopped: commands fail in it
//   containers/NAME/config.json               NAME's instance keys, as a JSON object
//   incus.log                                 one line per call of the fake
//   downloads/frp_0.52.0_linux_amd64.tar.gz   served by the stand-in wget for any URL ending in
//                                             that name; holds frp_0.52.0_linux_amd64/frpc, which
//                                             prints 0.52.0 for --version
//
// Environment the fake reads (Env() and Activate() set them):
//   PATH                             tests/fixtures/incus first
//   TUNNELSMITH_TEST_ROOT            the test root
//   TUNNELSMITH_FAKE_INCUS_DELAY     seconds (decimals allowed) each command sleeps first
//   TUNNELSMITH_FAKE_SYSTEMCTL_FAIL  "VERB" or "VERB:STATUS": `systemctl VERB` fails with STATUS
//   TUNNELSMITH_FAKE_WGET_HANG       non-empty: the stand-in wget never finishes
//
// An unknown container fails like the real client: "Error: Failed to fetch instance "NAME" in
// project "default": Instance not found" and exit status 1.
//
//   ContainerFixture fixture({"web"});
//   RunTunnelsmith({"deploy", ...}, fixture.Options());   // or fixture.Activate() in-process
//   fixture.ReadFile("web", "/opt/frp/frp_0.52.0_linux_amd64/frpc.ini");
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith::testing {

// The lines a deployment adds to frpc.ini's [common] after "log_level = info" (frpc keeps trying
// to log in; its admin listener with the password of `container` under `token`), with the default
// admin port.
std::string FrpcAdminLines(const std::string& token, const std::string& container);

class ContainerFixture {
 public:
  // Whether the fake can run here (root, and unshare --mount works); tests skip otherwise.
  static bool Supported();

  // A fresh test root with the frp archive and the named (empty) containers.
  explicit ContainerFixture(const std::vector<std::string>& containers = {});
  // Restores this process's environment if Activate() changed it; removes the test root.
  ~ContainerFixture();
  ContainerFixture(const ContainerFixture&) = delete;
  ContainerFixture& operator=(const ContainerFixture&) = delete;

  const std::string& root() const { return root_.path(); }

  // Makes container `name` exist, with an empty /opt and /etc/systemd/system.
  void AddContainer(const std::string& name) const;
  // Sets the instance key `key` of container `name` to `value` (as `incus config set`), which
  // `incus list --format json` shows; an empty value unsets it.
  void SetKey(const std::string& name, const std::string& key, const std::string& value) const;
  // One line per call of the fake ("exec NAME", "list --format"), in order.
  std::vector<std::string> IncusCalls() const;
  // Deletes the frp archive, so the stand-in wget fails with status 8.
  void RemoveArchive() const;
  // Serves only the first half of the archive, as a download cut short would leave it; its frpc
  // unpacks cut short too.
  void TruncateArchive() const;
  // Serves the whole archive again.
  void RestoreArchive() const;
  // Deletes container `name` with everything in it.
  void RemoveContainer(const std::string& name) const;
  // Stops container `name` (commands then fail in it, as in a stopped instance) or starts it.
  void SetStopped(const std::string& name, bool stopped) const;
  // Whether the stand-in systemctl runs `frpc` in container `name`; setting it stands for frpc
  // having been started or having died.
  bool FRPCActive(const std::string& name) const;
  void SetFRPCActive(const std::string& name, bool active) const;

  // Knobs; they reach the fake through Env()/Options(), and at once when Activate()d.
  // seconds <= 0 removes the delay.
  void SetDelay(double seconds);
  // `systemctl VERB ...` fails with `status` in every container; an empty verb fails nothing.
  void FailSystemctl(const std::string& verb, int status = 1);
  // Every download hangs (a blackholed mirror) until `incus exec` is killed.
  void HangDownloads(bool hang = true);

  // The variables above, for a child process (tunnelsmith).
  std::vector<std::pair<std::string, std::string>> Env() const;
  ProcessOptions Options() const;
  // Sets Env() in this process until the fixture ends (for the real executor in-process). Do not
  // call it while other threads of the test are running.
  void Activate();

  // Where `insidePath` (under /opt or /etc/systemd/system) of container `name` is on the host.
  std::string HostPath(const std::string& name, const std::string& insidePath) const;
  bool Exists(const std::string& name, const std::string& insidePath) const;
  // The whole file; throws when it cannot be read.
  std::string ReadFile(const std::string& name, const std::string& insidePath) const;
  // Permission bits, such as 0600; -1 when the file is missing.
  int Mode(const std::string& name, const std::string& insidePath) const;
  // One entry per call in container `name`: systemctl's arguments ("restart frpc"), wget's URL.
  std::vector<std::string> SystemctlCalls(const std::string& name) const;
  std::vector<std::string> Downloads(const std::string& name) const;
  // One entry ("reload") per request the admin listener of frpc in `name` answered.
  std::vector<std::string> AdminCalls(const std::string& name) const;
  // The frpc.ini that frpc in `name` runs with now; empty when frpc is not running.
  std::string RunningConfig(const std::string& name) const;
  // The state of a systemd unit in container `name` ("active", "failed", ...; "inactive" when
  // never started), and setting it as if systemd had changed it.
  std::string UnitState(const std::string& name, const std::string& unit) const;
  void SetUnitState(const std::string& name, const std::string& unit,
                    const std::string& state) const;

 private:
  void Export(const std::string& variable, const std::string& value);

  TempDir root_;
  std::string path_;  // PATH for the fake: tests/fixtures/incus, then the PATH found at the start
  std::string delay_;
  std::string systemctlFail_;
  std::string wgetHang_;
  bool active_ = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // before Activate()
};

}  // namespace tunnelsmith::testing
