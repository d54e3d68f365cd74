#include "internal/incus/container_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunnelsmith::incus {
namespace {

TEST(ContainerNameTest, NamesIncusCannotHaveAreRefused) {
  for (const std::string& ok : std::vector<std::string>{"c1", "a", "Web-01", std::string(63, 'x'),
                                                        "local:c1", "p1/c1", "p_1.x/local:c1"}) {
    EXPECT_TRUE(CheckContainerName(ok)) << ok;
  }
  struct Case {
    std::string name, why;
  };
  const std::vector<Case> cases = {
      {"", "it must have 1-63 characters"},
      {std::string(64, 'x'), "it must have 1-63 characters"},
      {"c_1", "only letters, digits and '-' are allowed"},
      {"c.1", "only letters, digits and '-' are allowed"},
      {"/c1",
       "the project before '/' must be letters, digits, '-', '_' and '.', not beginning "
       "with '-'"},
      {"-p/c1",
       "the project before '/' must be letters, digits, '-', '_' and '.', not beginning "
       "with '-'"},
      {"1c", "it must begin with a letter"},
      {"-c", "it must begin with a letter"},
      {"c-", "it must not end with '-'"},
      {":c1", "the remote before ':' is empty"},
      {"local:", "it must have 1-63 characters"},
  };
  for (const Case& c : cases) {
    base::Status checked = CheckContainerName(c.name);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().message(), "invalid container name \"" + c.name + "\": " + c.why);
    EXPECT_EQ(checked.error().kind(), base::ErrorKind::kInvalid);
  }
}

TEST(ContainerNameTest, TheDefaultRemoteIsDroppedAndAnUnknownOneRefused) {
  const base::Result<Executor::ClientView> client = Executor::ClientView{
      .DefaultRemote = "local", .Remotes = {"images", "local", "far"}, .Project = ""};
  EXPECT_EQ(CanonicalContainerName("local:c1", client).value(), "c1");
  EXPECT_EQ(CanonicalContainerName("c1", client).value(), "c1");
  EXPECT_EQ(CanonicalContainerName("far:c1", client).value(), "far:c1");
  auto unknown = CanonicalContainerName("near:c1", client);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "unknown Incus remote \"near\" in container name \"near:c1\"");
  // Without the client's view a remote stays as it is.
  const base::Result<Executor::ClientView> none = base::Fail("not supported");
  EXPECT_EQ(CanonicalContainerName("local:c1", none).value(), "local:c1");
}

}  // namespace
}  // namespace tunnelsmith::incus
