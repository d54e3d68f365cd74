#include "internal/cli/completion.h"

#include <gtest/gtest.h>

#include "tests/cli/fixture_tree.h"

namespace tunnelsmith::cli {
namespace {

TEST(CompleteTest, OffersCommandsFlagsAndValuesByPosition) {
  Command root = testing::FixtureTree();
  root.commands.push_back(testing::MakeCommand("help [command]", "Help about"));
  struct Case {
    std::vector<std::string> words;  // the last one is being completed
    std::string want;
  } cases[] = {
      {{"de"}, "delete\tDelete a service\ndeploy\tDeploy a new service\n:none\n"},
      {{"sh"}, "shell\tShell scripts\n:none\n"},
      {{"shell", ""}, "bash\tFor bash\nzsh\tFor zsh\n:none\n"},
      {{"--config", "c.yaml", "l"}, "list\tList all services\n:none\n"},
      {{"help", "shell", "z"}, "zsh\tFor zsh\n:none\n"},
      {{"frobnicate", ""}, ":none\n"},
      {{"deploy", "--p"}, "--port\tLocal port\n:none\n"},
      {{"deploy", "-"},
       "--config\tconfig file\n--container\tContainer name\n-c\tContainer name\n"
       "--domain\tDomain name\n-d\tDomain name\n--help\thelp for deploy\n-h\thelp for deploy\n"
       "--port\tLocal port\n-p\tLocal port\n:none\n"},
      {{"deploy", "-p"}, "-p\tLocal port\n:none\n"},
      // Flags already given are not offered again.
      {{"deploy", "-c", "box", "--domain=x", "--"},
       "--config\tconfig file\n--help\thelp for deploy\n"
       "--port\tLocal port\n:none\n"},
      // An empty word after the arguments: the required flags still missing.
      {{"deploy", "web", "-p8080", ""},
       "--container\tContainer name\n--domain\tDomain name\n:none\n"},
      {{"deploy", "web", "w"}, ":none\n"},
      // Values: a text flag falls back to file names, an integer one does not.
      {{"--config", ""}, ":files\n"},
      {{"deploy", "-c", ""}, ":files\n"},
      {{"deploy", "-hp", ""}, ":none\n"},
      {{"deploy", "--", "-"}, ":none\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Complete(root, c.words), c.want) << ::testing::PrintToString(c.words);
  }
}

}  // namespace
}  // namespace tunnelsmith::cli
