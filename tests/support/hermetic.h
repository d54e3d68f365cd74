// Every test process starts hermetic, so no test reaches the host's Incus by forgetting to ask for
// a stand-in. Before the first test runs (a global test environment of this file), the process
//   - puts a private folder first on PATH whose `incus` is a tripwire (tests/fixtures/tripwire):
//     it logs the call and fails with a message that says what to do;
//   - points INCUS_DIR, INCUS_SOCKET, INCUS_CONF and INCUS_GLOBAL_CONF at private empty folders
//     and removes INCUS_REMOTE and INCUS_PROJECT, so even a real client run by its absolute path
//     finds no daemon and no remote of the host;
//   - removes the variables through which the host's environment would steer tunnelsmith itself:
//     TUNNELSMITH_TOKEN and every setting override (a name with a dot, such as DATABASE.PATH).
// Every program a test starts inherits that. A test that calls the tripwire fails, naming the
// calls. Stand-ins go first on PATH explicitly, as the container fixture and rig do.
//
// A test that pins what tunnelsmith does on a host without any `incus` runs it WithoutIncus(). A
// test that drives a real Incus daemon of its own says so with RealIncus: that is the only way a
// real client is put on PATH.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith::testing {

// Throws std::logic_error when the set-up has not run (this file left out of a test binary):
// RunProcess and Child call it, so no program starts with the host's PATH and Incus folders.
void RequireHermetic();

// The folder whose `incus` is the tripwire, first on this process's PATH.
std::string TripwireDir();
// Every call of the tripwire in this process so far, one line each ("incus ARGS ...").
std::vector<std::string> TripwireCalls();

// PATH as the test process found it, with no `incus` anywhere: each folder that holds one is
// replaced by a private copy of it (links to everything else in it), and the tripwire is left out.
std::string PathWithoutIncus();
// Options for a child that must find no `incus` at all (the client is not installed).
ProcessOptions WithoutIncus();

// A real Incus client talking to a daemon the test started itself:
//
//   RealIncus incus("/usr/bin/incus", daemonDir);     // the daemon's own INCUS_DIR
//   RunTunnelsmith({"deploy", ...}, incus.Options());
//   RunProcess({incus.Client(), "list"}, incus.Options());
//
// Env() puts a private folder first on PATH whose `incus` is `client`, points INCUS_DIR at
// `incusDir`, INCUS_SOCKET at `socket` (default: incusDir/unix.socket) and INCUS_CONF and
// INCUS_GLOBAL_CONF at private folders, so the host's client configuration and remotes stay out.
// The daemon reads INCUS_DIR and INCUS_SOCKET as well: start it with Options() too, or it listens
// on the private socket every test process starts with. A program named without a slash is looked
// up on the test's own PATH (RunProcess, Child): run the client itself as Client().
class RealIncus {
 public:
  // Throws std::invalid_argument when `client` is not an absolute path to an executable, when
  // `incusDir` or `socket` is not absolute, or when either is the host daemon's
  // (/var/lib/incus, /run/incus).
  RealIncus(const std::string& client, const std::string& incusDir, const std::string& socket = "");
  // Restores this process's environment if Activate() changed it; removes the private folders.
  ~RealIncus();
  RealIncus(const RealIncus&) = delete;
  RealIncus& operator=(const RealIncus&) = delete;

  const std::string& Client() const { return client_; }
  const std::string& IncusDir() const { return incusDir_; }
  const std::string& Socket() const { return socket_; }

  std::vector<std::pair<std::string, std::string>> Env() const;
  ProcessOptions Options() const;
  // Sets Env() in this process until the object ends (for the executor in-process). Do not call
  // it while other threads of the test are running.
  void Activate();

 private:
  TempDir dir_;  // bin/incus -> client, conf/, global-conf/
  std::string client_;
  std::string incusDir_;
  std::string socket_;
  std::string path_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // before Activate()
};

}  // namespace tunnelsmith::testing
