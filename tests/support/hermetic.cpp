/*
 * Keeps test processes away from the host's Incus. A global test environment, registered during
 * static initialisation, makes a private folder, puts the tripwire first on PATH and redirects or
 * removes the variables that lead to the host. A listener then compares the tripwire's log before
 * and after each test. The shared State remembers the folder and the original PATH, from which
 * PathWithoutIncus builds its own; RealIncus instead puts a checked client ahead of the current
 * PATH.
 */
#include "tests/support/hermetic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

extern char** environ;

namespace tunnelsmith::testing {
namespace {

namespace fs = std::filesystem;

// What the start-up step made; empty until the global test environment has been set up. Its
// folder is removed when the process ends.
struct State {
  // Doubles as the sign that SetUp has begun: RequireHermetic, TripwireDir and PathWithoutIncus
  // all test it.
  std::unique_ptr<TempDir> root;
  std::string startPath;  // PATH as the process found it
};

// A function-local static is made on first use, so it does not depend on the order in which source
// files initialise their globals.
State& Hermetic() {
  static State state;
  return state;
}

// As the executor finds a program: an executable regular file (a link to one counts).
bool HoldsIncus(const std::string& dir) {
  const std::string candidate = dir + "/incus";
  struct stat st;
  return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(candidate.c_str(), X_OK) == 0;
}

// Empty entries are kept: "/a::/b" gives "/a", "" and "/b". For the last entry colon is npos, and
// substr cuts the huge length down to what is left.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> dirs;
  size_t start = 0;
  while (true) {
    const size_t colon = path.find(':', start);
    dirs.push_back(path.substr(start, colon - start));
    if (colon == std::string::npos) return dirs;
    start = colon + 1;
  }
}

// An unset or empty PATH gives a usual default, so the lists built from it never end in an empty
// entry by accident.
std::string StartPath() {
  const char* path = std::getenv("PATH");
  return path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
}

// Paths below the host daemon's folders.
bool IsHostDaemons(const std::string& path) {
  std::error_code ec;
  // Resolves links and ".." in the part of the path that exists, so a link to the daemon's folder
  // is recognised as well.
  const std::string canonical = fs::weakly_canonical(path, ec).string();
  for (const std::string host : {"/var/lib/incus", "/run/incus"}) {
    // The added "/" limits the match to whole folder names: /var/lib/incus/x matches,
    // /var/lib/incus-test does not.
    if (canonical == host || canonical.starts_with(host + "/")) return true;
  }
  return false;
}

// Records the old value before the change; nullopt stands for a variable that was not set, both in
// the record and as the new value.
void SaveAndSet(std::vector<std::pair<std::string, std::optional<std::string>>>& saved,
                const std::string& variable, const std::optional<std::string>& value) {
  const char* old = std::getenv(variable.c_str());
  saved.emplace_back(variable, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    ::setenv(variable.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(variable.c_str());
  }
}

void Restore(std::vector<std::pair<std::string, std::optional<std::string>>>& saved) {
  // Goes backwards so that, if a variable was saved twice, its oldest value is written last and
  // wins.
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
  saved.clear();
}

// Fails the test during which the tripwire was called, naming the calls.
class TripwireWatch : public ::testing::EmptyTestEventListener {
 public:
  // The log grows over the whole process, so its length at the start marks where this test's calls
  // begin; earlier ones are not blamed on it.
  void OnTestStart(const ::testing::TestInfo&) override { seen_ = TripwireCalls().size(); }
  void OnTestEnd(const ::testing::TestInfo&) override {
    const std::vector<std::string> calls = TripwireCalls();
    if (calls.size() <= seen_) return;
    std::string text;
    for (size_t i = seen_; i < calls.size(); ++i) text += "\n  " + calls[i];
    seen_ = calls.size();
    ADD_FAILURE() << "this test ran `incus` without a stand-in; the tripwire answered:" << text
                  << "\nPut a stand-in first on PATH (ContainerFixture), or run it WithoutIncus() "
                     "or with a daemon of the test's own (RealIncus, tests/support/hermetic.h).";
  }

 private:
  size_t seen_ = 0;
};

class HermeticEnvironment : public ::testing::Environment {
 public:
  // Once per process, also when the tests are repeated; the folder goes when the process ends.
  void SetUp() override {
    State& state = Hermetic();
    // A second pass would save a PATH already led by the tripwire as the start PATH, and append a
    // second watch.
    if (state.root) return;
    state.root = std::make_unique<TempDir>();
    const std::string root = state.root->path();
    const std::string bin = root + "/bin";
    fs::create_directories(bin);
    fs::copy_file(TestsDir() + "/fixtures/tripwire/incus", bin + "/incus");
    // Sets mode 0755 whatever the fixture's own mode, since a lookup on PATH needs an executable
    // file.
    fs::permissions(bin + "/incus", fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    for (const char* dir : {"/incus", "/incus-conf", "/incus-global-conf"}) {
      fs::create_directories(root + dir);
    }

    // Taken before PATH is changed, so that PathWithoutIncus never sees the tripwire's folder.
    state.startPath = StartPath();
    ::setenv("PATH", (bin + ":" + state.startPath).c_str(), 1);
    ::setenv("INCUS_DIR", (root + "/incus").c_str(), 1);
    ::setenv("INCUS_SOCKET", (root + "/incus/unix.socket").c_str(), 1);
    ::setenv("INCUS_CONF", (root + "/incus-conf").c_str(), 1);
    ::setenv("INCUS_GLOBAL_CONF", (root + "/incus-global-conf").c_str(), 1);
    ::unsetenv("INCUS_REMOTE");
    ::unsetenv("INCUS_PROJECT");

    // The host's own token and setting overrides would change what the commands under test do.
    std::vector<std::string> steering{"TUNNELSMITH_TOKEN"};
    // Names are only collected here and removed afterwards, because unsetenv changes the array
    // being walked. The dot must be in the name: "DATABASE.PATH=/x" is taken, "PATH=/opt/a.b" is
    // not.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      if (name.find('.') != std::string_view::npos) steering.emplace_back(name);
    }
    for (const std::string& name : steering) ::unsetenv(name.c_str());

    // Listeners hear the end of a test last to first: the watch, appended after the result
    // printer, adds its failure before the printer reports the test.
    ::testing::UnitTest::GetInstance()->listeners().Append(new TripwireWatch);
  }
};

// Runs before main, in time for the start of the tests. googletest takes ownership of the
// environment, as it does of the appended listener.
[[maybe_unused]] ::testing::Environment* const kHermetic =
    ::testing::AddGlobalTestEnvironment(new HermeticEnvironment);

}  // namespace

void RequireHermetic() {
  if (!Hermetic().root) {
    throw std::logic_error(
        "the hermetic test set-up (tests/support/hermetic.cpp) has not run; link it into this "
        "test binary, or programs started now would find the host's incus");
  }
}

std::string TripwireDir() {
  const State& state = Hermetic();
  return state.root ? state.root->path() + "/bin" : "";
}

std::vector<std::string> TripwireCalls() {
  std::vector<std::string> calls;
  const std::string dir = TripwireDir();
  if (dir.empty()) return calls;
  // If the log does not exist yet, the stream fails to open and the result is empty.
  std::ifstream log(dir + "/calls.log");
  for (std::string line; std::getline(log, line);) calls.push_back(line);
  return calls;
}

// Built once and then reused under the mutex, as the link folders are made only once. If only
// /usr/bin holds an incus, "/usr/local/bin:/usr/bin:/bin" becomes
// "/usr/local/bin:ROOT/path-copies/0:/bin", with the order of the folders kept.
std::string PathWithoutIncus() {
  static std::mutex mutex;
  static std::string cached;
  std::lock_guard lock(mutex);
  if (!cached.empty()) return cached;
  const State& state = Hermetic();
  if (!state.root) throw std::logic_error("PathWithoutIncus: the test environment is not set up");
  int copies = 0;
  for (const std::string& dir : SplitPath(state.startPath)) {
    // A relative entry names whatever folder a program runs in; none is needed here.
    if (dir.empty() || dir.front() != '/') continue;
    std::string use = dir;
    if (HoldsIncus(dir)) {
      use = state.root->path() + "/path-copies/" + std::to_string(copies++);
      fs::create_directories(use);
      std::error_code ec;
      // With ec, a folder that cannot be opened gives an empty copy, and an entry that cannot be
      // linked is left out.
      for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().filename() == "incus") continue;
        fs::create_symlink(entry.path(), use / entry.path().filename(), ec);
      }
    }
    cached += (cached.empty() ? "" : ":") + use;
  }
  // An empty PATH could make a lookup fall back to other places, and an empty cache would count as
  // not yet built.
  if (cached.empty()) cached = "/nonexistent";
  return cached;
}

ProcessOptions WithoutIncus() {
  ProcessOptions options;
  options.env = {{"PATH", PathWithoutIncus()}};
  return options;
}

RealIncus::RealIncus(const std::string& client, const std::string& incusDir,
                     const std::string& socket)
    : client_(client),
      incusDir_(incusDir),
      socket_(socket.empty() ? incusDir + "/unix.socket" : socket) {
  struct stat st;
  if (client_.empty() || client_.front() != '/' || ::stat(client_.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode) || ::access(client_.c_str(), X_OK) != 0) {
    throw std::invalid_argument(
        "RealIncus: the client must be an absolute path to an executable: " + client_);
  }
  // The socket is checked apart from the folder, since a private incusDir could still be paired
  // with a socket under /run/incus.
  for (const std::string& path : {incusDir_, socket_}) {
    if (path.empty() || path.front() != '/') {
      throw std::invalid_argument("RealIncus: not an absolute path: \"" + path + "\"");
    }
    if (IsHostDaemons(path)) {
      throw std::invalid_argument("RealIncus: " + path +
                                  " belongs to the host's daemon; start one of the test's own");
    }
  }
  fs::create_directories(dir_.File("bin"));
  // The link is always called incus, whatever the client's own file name, because programs look it
  // up by that name.
  fs::create_symlink(client_, dir_.File("bin/incus"));
  fs::create_directories(dir_.File("conf"));
  fs::create_directories(dir_.File("global-conf"));
  // Uses PATH as it is at construction, normally with the tripwire still on it, but behind this
  // folder and so not reached.
  path_ = dir_.File("bin") + ":" + StartPath();
}

// Runs before the members are destroyed, so the environment stops naming the private folders
// before dir_ goes. Without Activate the list is empty and nothing changes.
RealIncus::~RealIncus() { Restore(saved_); }

std::vector<std::pair<std::string, std::string>> RealIncus::Env() const {
  return {{"PATH", path_},
          {"INCUS_DIR", incusDir_},
          {"INCUS_SOCKET", socket_},
          {"INCUS_CONF", dir_.File("conf")},
          {"INCUS_GLOBAL_CONF", dir_.File("global-conf")}};
}

ProcessOptions RealIncus::Options() const {
  ProcessOptions options;
  options.env = Env();
  // Env() can only give values, so the variables that must be absent are listed here.
  options.unset = {"INCUS_REMOTE", "INCUS_PROJECT"};
  return options;
}

void RealIncus::Activate() {
  // A second call would save the values set by the first as the originals, and the destructor
  // would then restore those.
  if (!saved_.empty()) return;
  for (const auto& [variable, value] : Env()) SaveAndSet(saved_, variable, value);
  SaveAndSet(saved_, "INCUS_REMOTE", std::nullopt);
  SaveAndSet(saved_, "INCUS_PROJECT", std::nullopt);
}

}  // namespace tunnelsmith::testing
