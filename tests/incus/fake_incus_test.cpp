// The container fixture's fake incus, as end-to-end tests reach it: through PATH in a child.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/container_fixture.h"

namespace tunnelsmith::testing {
namespace {

TEST(FakeIncusTest, RunsCommandsAgainstTheContainerFoldersOnly) {
  if (!ContainerFixture::Supported()) GTEST_SKIP() << "needs root and unshare --mount";
  ContainerFixture fixture({"box"});
  fixture.FailSystemctl("restart", 7);
  ProcessResult r =
      RunProcess({"bash", "-c",
                  "incus exec box -- bash -c 'echo inside > /opt/tunnelsmith-note; touch "
                  "/etc/systemd/system/x.service; systemctl enable x; systemctl restart x'"},
                 fixture.Options());
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.err, "Failed to restart x: injected by the test\n");
  EXPECT_EQ(fixture.ReadFile("box", "/opt/tunnelsmith-note"), "inside\n");
  EXPECT_TRUE(fixture.Exists("box", "/etc/systemd/system/x.service"));
  EXPECT_FALSE(std::filesystem::exists("/opt/tunnelsmith-note"));
  EXPECT_EQ(fixture.SystemctlCalls("box"), (std::vector<std::string>{"enable x", "restart x"}));

  r = RunProcess({"bash", "-c", "incus exec gone -- bash -c true"}, fixture.Options());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Failed to fetch instance \"gone\" in project \"default\": Instance "
            "not found\n");
}

}  // namespace
}  // namespace tunnelsmith::testing
