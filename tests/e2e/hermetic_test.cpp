// What every program a test starts inherits (tests/support/hermetic.h): a tripwire instead of the
// host's `incus`, private Incus folders, none of the host's overrides; and the two ways out, a
// PATH without any `incus` and a real client of the test's own daemon.
#include "tests/support/hermetic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "internal/incus/executor.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Owner permissions are set after the write because a PATH lookup or exec accepts the script only
// with its execute bit.
std::string Executable(const TempDir& dir, const std::string& name, const std::string& script) {
  const std::string path = dir.Write(name, script);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Run only by HermeticTest.ATestThatForgetsItsStandInFailsAndTheHostsIncusStaysUntouched, in a
// child process of this binary whose PATH starts with a stand-in for the host's incus.
TEST(HermeticChildTest, DISABLED_ForgetsItsStandIn) {
  // The parent test sets both variables to host values, so null here means they were removed
  // before this body ran.
  EXPECT_EQ(std::getenv("TUNNELSMITH_TOKEN"), nullptr);
  EXPECT_EQ(std::getenv("DATABASE.PATH"), nullptr);
  // The semicolon runs the second lookup even when the first finds nothing; finding tar shows that
  // PATH lost only `incus`, not the ordinary tools.
  ProcessResult found =
      RunProcess({"sh", "-c", "command -v incus; command -v tar"}, WithoutIncus());
  EXPECT_THAT(found.out, ::testing::EndsWith("/tar\n"));
  EXPECT_THAT(found.out, ::testing::Not(::testing::ContainsRegex("/incus\n")));
  // The real executor, as deploy or serve would run it, with no stand-in first on PATH.
  auto listed = incus::NewExecutor()->ListContainers();
  // The listing must come back as an error. This expectation holds in the child, so the failure
  // the parent waits for has to come from the tripwire's report.
  EXPECT_FALSE(listed);
}

TEST(HermeticTest, ATestThatForgetsItsStandInFailsAndTheHostsIncusStaysUntouched) {
  TempDir host;
  // The host's client is played by a copy of the tripwire script in a folder of its own, so a call
  // that got through to it can be told from one the tripwire caught.
  Executable(host, "incus", ReadFile(TestsDir() + "/fixtures/tripwire/incus"));
  ProcessOptions options;
  options.env = {{"PATH", host.path() + ":" + std::getenv("PATH")},
                 {"TUNNELSMITH_TOKEN", "from-the-host"},
                 {"DATABASE.PATH", host.File("host.db")}};
  // The filter also prevents recursion: without it the child would run this test again and start
  // further children.
  ProcessResult child =
      RunProcess({fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                  "--gtest_filter=HermeticChildTest.DISABLED_ForgetsItsStandIn"},
                 options);
  EXPECT_EQ(child.status, 1) << child.out;
  EXPECT_THAT(child.out, HasSubstr("this test ran `incus` without a stand-in; the tripwire "
                                   "answered:\n  incus list --format csv --columns ns (from: "));
  // Exactly one failed test, together with the absence of googletest's "Expected" wording, ties
  // the failure to the tripwire and not to an assertion in the child's body.
  EXPECT_THAT(child.out, HasSubstr("\n 1 FAILED TEST"));
  EXPECT_THAT(child.out, ::testing::Not(HasSubstr("Expected")));  // the rest held
  EXPECT_FALSE(fs::exists(host.File("calls.log"))) << ReadFile(host.File("calls.log"));
}

TEST(HermeticTest, IncusFindsOnlyPrivateFolders) {
  const std::string root = fs::path(TripwireDir()).parent_path();
  // With an empty root the prefix below would be "/", which every absolute path matches.
  ASSERT_FALSE(root.empty());
  EXPECT_THAT(std::getenv("PATH"), ::testing::StartsWith(TripwireDir() + ":"));
  for (const char* variable : {"INCUS_DIR", "INCUS_SOCKET", "INCUS_CONF", "INCUS_GLOBAL_CONF"}) {
    const char* value = std::getenv(variable);
    ASSERT_NE(value, nullptr) << variable;
    EXPECT_THAT(value, ::testing::StartsWith(root + "/")) << variable;
  }
  // Either variable, if inherited, would point the client at another remote or project despite the
  // private folders.
  EXPECT_EQ(std::getenv("INCUS_REMOTE"), nullptr);
  EXPECT_EQ(std::getenv("INCUS_PROJECT"), nullptr);
}

TEST(HermeticTest, RealIncusPutsTheGivenClientFirstWithTheDaemonsFolder) {
  TempDir dir;
  // The script echoes its arguments and both variables, so one line of output shows which client
  // ran and which daemon it was given.
  const std::string client =
      Executable(dir, "client", "#!/bin/sh\necho \"client $* $INCUS_DIR $INCUS_SOCKET\"\n");
  // Without a third argument the socket is expected at unix.socket inside the daemon's folder.
  RealIncus incus(client, dir.File("daemon"));
  ProcessResult r = RunProcess({"sh", "-c", "incus list"}, incus.Options());
  EXPECT_EQ(r.out,
            "client list " + dir.File("daemon") + " " + dir.File("daemon/unix.socket") + "\n");

  RealIncus own(client, dir.File("daemon"), dir.File("run/incus.socket"));
  // Options() serves a single child process, whereas the executor below takes no options and
  // relies on this process's environment, which Activate() has to change first.
  own.Activate();
  auto out = incus::NewExecutor()->ExecuteInContainer("box", "true");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "client exec box -- bash -c true " + dir.File("daemon") + " " +
                      dir.File("run/incus.socket") + "\n");
}

TEST(HermeticTest, RealIncusRefusesTheHostsDaemonAndRelativePaths) {
  TempDir dir;
  // A valid executable, so the cases using it can be refused only for their folder or socket.
  const std::string client = Executable(dir, "client", "#!/bin/sh\n");
  struct Case {
    std::string client, incusDir, socket, error;
  } cases[] = {
      {client, "/var/lib/incus", "", "RealIncus: /var/lib/incus belongs to the host's daemon"},
      {client, dir.File("d"), "/run/incus/unix.socket",
       "RealIncus: /run/incus/unix.socket belongs to the host's daemon"},
      {client, dir.File("d"), "/var/lib/incus/../incus/unix.socket",
       "RealIncus: /var/lib/incus/../incus/unix.socket belongs to the host's daemon"},
      {client, "incus-dir", "", "RealIncus: not an absolute path: \"incus-dir\""},
      {"incus", dir.File("d"), "",
       "RealIncus: the client must be an absolute path to an executable: incus"},
      {dir.File("missing"), dir.File("d"), "",
       "RealIncus: the client must be an absolute path to an executable: " + dir.File("missing")},
  };
  for (const Case& c : cases) {
    try {
      RealIncus incus(c.client, c.incusDir, c.socket);
      // Reached only when the constructor did not throw; the failure is non-fatal, so the
      // remaining cases still run.
      ADD_FAILURE() << "accepted " << c.incusDir << " " << c.socket;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.error));
    }
  }
}

}  // namespace
}  // namespace tunnelsmith::testing
