// Real containers for end-to-end tests: Debian 12 booted by systemd-nspawn with systemd as PID 1,
// so the frpc unit, systemctl and the installation meet the real thing. Slower than the
// bind-mount stand-ins of container_fixture.h (a boot takes seconds): keep to the few tests that
// need real systemd.
//
// The parts, all driven by tests/fixtures/rig/rig:
//   - one root file system, made once by debootstrap from the Debian archive apt is configured
//     with and cached in RootfsPath() (TUNNELSMITH_RIG_ROOTFS, else rig-rootfs in the build
//     folder); every container is an overlay over it, so nothing a test does reaches the cache;
//   - per container a keeper process that mounts the overlay, boots and powers off the nspawn in
//     a cgroup of its own, and removes everything when the test ends, also when the test process
//     dies (the keeper reads the end of its input);
//   - a stand-in `incus` first on PATH (Env(), Options()): `incus exec NAME -- bash -c CMD` enters
//     the container with nsenter, `incus list --format csv --columns n` lists the containers;
//   - the frp release archive, with a stand-in frpc that relays each proxy's public port to its
//     local port with socat, served by a local HTTP server at DownloadBase().
// The containers share the host's network: a port opened inside is open on the host.
//
//   ContainerRig rig;
//   rig.Boot("box");
//   rig.StartApp("box", "web", 18080, "hello");   // answers "hello" on 127.0.0.1:18080
//   RunTunnelsmith({"deploy", ...}, rig.Options());
//   EXPECT_EQ(WaitForAnswer(publicPort, "hello"), "hello");
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith::testing {

class ContainerRig {
 public:
  // Empty when real containers can run here; otherwise what is missing (root, systemd-nspawn,
  // nsenter, debootstrap or a made root file system, cgroups).
  static std::string Unsupported();
  // Whether a missing prerequisite fails the test instead of skipping it: on CI (CI=true), where
  // the rig must run.
  static bool Required();
  // Where the shared root file system is kept.
  static std::string RootfsPath();

  // Makes the root file system if it is not there yet (a minute or two, once), the frp archive and
  // its HTTP server. Throws when any of it fails.
  ContainerRig();
  // Powers every container off and removes it, then stops the HTTP server.
  ~ContainerRig();
  ContainerRig(const ContainerRig&) = delete;
  ContainerRig& operator=(const ContainerRig&) = delete;

  // Boots container `name` (lower-case letters, digits, '-'), making it on first use, and returns
  // once systemd inside reports the system running. Throws with the reason when it does not.
  void Boot(const std::string& name);
  // Powers `name` off cleanly; its files stay, and `incus exec` fails as for a stopped instance.
  void Stop(const std::string& name);
  // Stop, then Boot: what survives is what a real reboot keeps.
  void Restart(const std::string& name);

  // Runs `command` with bash inside `name` through the stand-in incus.
  ProcessResult Exec(const std::string& name, const std::string& command) const;
  // Installs and starts, enabled, a unit app-`unit` inside `name` that answers every connection
  // to 127.0.0.1:`port` with `reply`, then closes it. Throws on failure.
  void StartApp(const std::string& name, const std::string& unit, uint16_t port,
                const std::string& reply) const;

  // The frp.download_base that serves the frp release archive.
  const std::string& DownloadBase() const { return downloadBase_; }
  // How many times the archive has been fetched.
  int Downloads() const;

  // PATH with the stand-in incus first, and the rig's state folder, for tunnelsmith.
  std::vector<std::pair<std::string, std::string>> Env() const;
  ProcessOptions Options() const;

 private:
  // A helper process (tests/fixtures/rig/rig) that reads commands from this process and ends its
  // work at the end of that input, which comes also when this process dies.
  struct Helper {
    pid_t pid = -1;
    int in = -1;   // commands to the helper
    int out = -1;  // its answers, one a line
    std::string pending;
  };
  static Helper Spawn(const std::vector<std::string>& args);
  static std::string ReadLine(Helper& helper, const std::string& what);
  static std::string Ask(Helper& helper, const std::string& what, const std::string& command);
  static void End(Helper& helper);

  TempDir state_;
  std::string path_;
  std::string downloadBase_;
  Helper http_;                            // serves the frp release
  std::map<std::string, Helper> keepers_;  // one per container
};

// `count` consecutive TCP ports on 127.0.0.1 that were all free a moment ago, below the range the
// kernel hands out for outgoing connections. Returns the first.
uint16_t FreePortRange(int count);

// What 127.0.0.1:`port` answers on a fresh connection, read to its end; "" when the connection is
// refused or closed without a word.
std::string PortAnswer(uint16_t port);

// Waits until `port` answers `expected` (relays start a moment after their unit) and returns the
// last answer, which differs from `expected` only when 60 seconds went by without it.
std::string WaitForAnswer(uint16_t port, const std::string& expected);

}  // namespace tunnelsmith::testing
