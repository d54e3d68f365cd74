#include "internal/cli/tree.h"

#include <gtest/gtest.h>

#include "tests/cli/fixture_tree.h"

namespace tunnelsmith::cli {
namespace {

using Words = std::vector<std::string>;

// "path | remaining words", or the error message.
std::string FindText(const Command& root, const Words& words) {
  base::Result<Found> found = Find(root, words);
  if (!found) return "error: " + found.error().message();
  std::string out = CommandPath(found->chain) + " |";
  for (const std::string& w : found->words) out += " " + w;
  return out;
}

TEST(FindTest, TakesTheCommandFromTheLeadingNonFlagWords) {
  const Command root = testing::FixtureTree();
  struct Case {
    Words words;
    std::string want;
  } cases[] = {
      {{}, "app |"},
      {{"deploy", "web"}, "app deploy | web"},
      {{"--config", "c.yaml", "deploy", "web"}, "app deploy | --config c.yaml web"},
      {{"--config=deploy", "list"}, "app list | --config=deploy"},
      {{"-h", "deploy"}, "app deploy | -h"},
      {{"--help", "list"}, "app list | --help"},
      // A flag the root does not know is taken to carry the next word as its value.
      {{"-c", "web", "deploy", "x"}, "app deploy | -c web x"},
      {{"--config"}, "app | --config"},
      {{"", "list"}, "app list | "},
      {{"--", "deploy"}, "app | -- deploy"},
      {{"shell", "bash", "x"}, "app shell bash | x"},
      // Below the root an unknown word stays an argument.
      {{"shell", "tcsh"}, "app shell | tcsh"},
      {{"deploy", "list"}, "app deploy | list"},
  };
  for (const Case& c : cases) EXPECT_EQ(FindText(root, c.words), c.want);
}

TEST(FindTest, UnknownCommandNamesTheWordAndSuggests) {
  const Command root = testing::FixtureTree();
  EXPECT_EQ(FindText(root, {"frobnicate"}), R"(error: unknown command "frobnicate" for "app")");
  EXPECT_EQ(FindText(root, {"--config", "x", "delet", "web"}),
            "error: unknown command \"delet\" for \"app\"\n\nDid you mean this?\n\tdelete\n");
  EXPECT_EQ(FindText(root, {"Deploy"}),
            "error: unknown command \"Deploy\" for \"app\"\n\nDid you mean this?\n\tdeploy\n");
  EXPECT_EQ(FindText(root, {"x\ny"}), R"(error: unknown command "x\ny" for "app")");
}

TEST(SuggestionsTest, WithinTwoEditsOrByPrefixIgnoringCaseInRegistrationOrder) {
  Command root = testing::FixtureTree();
  root.commands.push_back(testing::MakeCommand("help", "Help"));
  struct Case {
    std::string word;
    std::vector<std::string> want;
  } cases[] = {
      {"de", {"deploy", "delete"}},
      {"DEL", {"delete"}},
      {"delet", {"delete"}},
      {"deploi", {"deploy"}},
      {"dplyy", {"deploy"}},
      {"lst", {"list"}},
      {"lis", {"list"}},
      {"int", {"init", "list"}},
      {"xyz", {}},
      {"hel", {"shell"}},  // never help itself
      {"s", {"shell"}},
      {"initialize", {}},  // more than two edits from init, and no prefix of it
  };
  for (const Case& c : cases) EXPECT_EQ(Suggestions(root, c.word), c.want) << c.word;
}

}  // namespace
}  // namespace tunnelsmith::cli
