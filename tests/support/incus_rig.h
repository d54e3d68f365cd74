// Real Incus for end-to-end tests: system containers of a real incusd, entered by the real
// `incus` client, reaching the host only over an isolated bridge. Slower than the stand-in of
// container_fixture.h (a launch takes a second or two): keep to the few tests that need the
// real thing.
//
// The rig itself (daemon, bridge, profile, image) is made by `tests/fixtures/incus-rig/rig up
// DIR` before the tests (scripts/test does) and read from DIR/rig.env; DIR is
// TUNNELSMITH_INCUS_RIG, else incus-rig in the build folder. Per test, IncusRig adds:
//   - a project of the object's own (RIG_PREFIX + this process's id + "-pN"), current in the
//     test's client folder, so that `incus list` and the doctor see only the test's containers;
//   - containers launched from the rig's image, named RIG_PREFIX + this process's id + a short
//     name, deleted with the project when the rig object ends (and by `rig down`, if the test
//     died);
//   - the real client for tunnelsmith: Env() puts first on PATH a folder holding only a link to
//     /usr/bin/incus, and points INCUS_DIR at the rig's daemon and INCUS_CONF at a client
//     folder of the test's own;
//   - the frp release archive with the stand-in frpc (tests/fixtures/frp_stand_in), served over
//     HTTP on the host's bridge address (DownloadBase()), so the product's own download runs;
//   - FrpServer: the stand-in frps on the bridge address, opening public ports on 127.0.0.1.
//
//   IncusRig rig;
//   FrpServer frps(rig.Address(), "s3cret");
//   const std::string box = rig.Launch("box");
//   rig.StartApp(box, "web", 8080, "hello");   // HTTP "hello" on 127.0.0.1:8080 inside
//   RunTunnelsmith({"deploy", "web", "-c", box, ...}, rig.Options());
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith::testing {

class IncusRig {
 public:
  // Empty when the rig is up and usable here; otherwise why not (not root, no rig.env, the
  // daemon not answering, the stand-in frp not built).
  static std::string Unsupported();
  // Whether a missing rig fails the test instead of skipping it: on CI (CI=true).
  static bool Required();
  // The rig's folder (TUNNELSMITH_INCUS_RIG, else incus-rig in the build folder).
  static std::string Dir();

  // Reads the rig, packs and serves the frp archive, warms the test's client folder. Throws
  // when any of it fails.
  IncusRig();
  // Deletes every container this object launched or copied, and its project.
  ~IncusRig();
  IncusRig(const IncusRig&) = delete;
  IncusRig& operator=(const IncusRig&) = delete;

  // The full container name for `name` (lower-case letters, digits, '-').
  std::string Name(const std::string& name) const;
  // Launches container `name` from the rig's image and returns its full name once it runs with
  // an address and its systemd reports the system running. Throws with the reason otherwise.
  std::string Launch(const std::string& name);
  // `incus copy FROM TO` and start TO (TO a short name); returns TO's full name, ready.
  std::string Copy(const std::string& from, const std::string& to);
  // Waits until `container` runs with an address and its systemd is up.
  void WaitReady(const std::string& container) const;

  // The real client with the test's environment; `args` after "incus".
  ProcessResult Incus(const std::vector<std::string>& args) const;
  // Like Incus, but throws with its output when it fails.
  void MustIncus(const std::vector<std::string>& args) const;
  // Runs `command` with bash inside `container`.
  ProcessResult Exec(const std::string& container, const std::string& command) const;
  // Installs and starts, enabled, a unit app-`unit` in `container` that reads the request head
  // of every connection to 127.0.0.1:`port`, answers HttpAnswer(`body`) and closes it. Throws on
  // failure.
  void StartApp(const std::string& container, const std::string& unit, uint16_t port,
                const std::string& body) const;

  // The daemon's folder (its unix.socket), the test's project, and the rig's image (its alias).
  const std::string& IncusDir() const { return incusDir_; }
  const std::string& Project() const { return project_; }
  const std::string& Image() const { return image_; }
  // The host's address on the bridge: frp.server_addr, where the archive is served.
  const std::string& Address() const { return address_; }
  // frp.download_base, and how many times the archive of `version` has been fetched. Two releases
  // are served: 0.52.0 and NextFrpVersion(), each with the stand-in frpc built as that version.
  const std::string& DownloadBase() const { return downloadBase_; }
  int Downloads(const std::string& version = "0.52.0") const;
  // Each download waits `seconds` before the archive is sent (a slow mirror); 0: none.
  void DelayDownloads(int seconds) { delay_->store(seconds); }
  // While on, every download is answered 503 (a mirror that is down).
  void FailDownloads(bool on) { failing_->store(on); }

  // PATH with the real client first, INCUS_DIR and INCUS_CONF, for tunnelsmith.
  std::vector<std::pair<std::string, std::string>> Env() const;
  ProcessOptions Options() const;

 private:
  TempDir state_;
  std::string incusDir_, profile_, image_, prefix_, address_;
  std::string project_;  // current in the test's client folder
  std::string downloadBase_;
  std::shared_ptr<std::atomic<int>> delay_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> failing_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<StandInServer> http_;
  std::set<std::string> made_;  // containers to delete at the end
};

// What the test applications answer: an HTTP/1.1 200 reply with `body`, closed after it.
std::string HttpAnswer(const std::string& body);

// The stand-in frp server (tests/fixtures/frp_stand_in/frps.cpp) for one test: clients log in
// on `bindAddr`:`bindPort` (0: any free port) with `token`; public ports open on
// `proxyBindAddr`; its configuration is frps.ini, or frps.toml with `toml`. Ends with the object,
// or with the test process.
class FrpServer {
 public:
  FrpServer(const std::string& bindAddr, const std::string& token,
            const std::string& proxyBindAddr = "127.0.0.1", uint16_t bindPort = 0,
            bool toml = false);
  ~FrpServer();
  FrpServer(const FrpServer&) = delete;
  FrpServer& operator=(const FrpServer&) = delete;

  uint16_t port() const { return port_; }
  // What it has logged so far.
  std::string Log() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The stand-in frp programs: frpc and frps in one folder of the build, and in its folder
// NextFrpVersion() an frpc built as that later release.
std::string FrpStandInDir();
std::string NextFrpVersion();

// `count` consecutive TCP ports on 127.0.0.1 that were all free a moment ago, below the range the
// kernel hands out for outgoing connections. Returns the first.
uint16_t FreePortRange(int count);

// What `address`:`port` answers a "GET /" on a fresh connection, read to its end; "" when the
// connection is refused or closed without a word.
std::string PortAnswer(uint16_t port, const std::string& address = "127.0.0.1");

// Waits until `port` answers `expected` and returns the last answer, which differs from
// `expected` only when 60 seconds went by without it.
std::string WaitForAnswer(uint16_t port, const std::string& expected,
                          const std::string& address = "127.0.0.1");

}  // namespace tunnelsmith::testing
