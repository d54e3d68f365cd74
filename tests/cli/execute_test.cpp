#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/output.h"
#include "internal/cli/command.h"
#include "tests/cli/fixture_tree.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith::cli {
namespace {

struct Outcome {
  int status = -1;
  std::vector<std::string> events;  // "hook", "action ARGS... | FLAGS"
  std::string out;
  std::string err;
};

void ReplaceActions(Command& command, const Action& action) {
  if (command.action) command.action = action;
  for (Command& c : command.commands) ReplaceActions(c, action);
}

// Runs Execute on the fixture tree with recording actions, capturing both output streams.
Outcome RunExecute(const std::vector<std::string>& words) {
  Outcome outcome;
  Command root = testing::FixtureTree();
  auto record = [&outcome](const Invocation& inv) {
    std::string event = "action";
    for (const std::string& a : inv.args()) event += " " + a;
    event += " |";
    if (inv.Changed("container")) event += " c=" + inv.GetString("container");
    if (inv.Changed("port")) event += " p=" + std::to_string(inv.GetInt("port"));
    if (inv.Changed("config")) event += " config=" + inv.GetString("config");
    outcome.events.push_back(event);
  };
  ReplaceActions(root, record);
  auto hook = [&outcome](const Invocation&) { outcome.events.push_back("hook"); };

  ::testing::internal::CaptureStderr();
  tunnelsmith::testing::TempDir dir;
  const int out_fd = ::open(dir.File("out").c_str(), O_WRONLY | O_CREAT, 0600);
  base::SetStdoutFd(out_fd);
  outcome.status = cli::Execute(std::move(root), words, hook);
  base::SetStdoutFd(-1);
  ::close(out_fd);
  outcome.err = ::testing::internal::GetCapturedStderr();
  outcome.out = tunnelsmith::testing::ReadFile(dir.File("out"));
  return outcome;
}

TEST(ExecuteTest, HookRunsOnceBeforeTheActionWithFlagsAnywhere) {
  using Events = std::vector<std::string>;
  struct Case {
    std::vector<std::string> words;
    Events want;
  } cases[] = {
      {{"deploy", "web", "-c", "box", "-d", "x.org", "-p", "8080"},
       {"hook", "action web | c=box p=8080"}},
      {{"-c", "box", "deploy", "--domain=x.org", "-p0x1f90", "web", "--config", "f.yaml"},
       {"hook", "action web | c=box p=8080 config=f.yaml"}},
      {{"deploy", "-c", "box", "-d", "", "-p", "1", "--", "-web"},
       {"hook", "action -web | c=box p=1"}},
      // No argument rule: extra words are handed over and ignored.
      {{"init", "extra", "words"}, {"hook", "action extra words |"}},
      {{"shell", "bash"}, {"hook", "action |"}},
  };
  for (const Case& c : cases) {
    Outcome o = RunExecute(c.words);
    EXPECT_EQ(o.events, c.want) << ::testing::PrintToString(c.words);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out + o.err, "");
  }
}

TEST(ExecuteTest, HookRunsBeforeArgumentAndRequiredFlagChecksOnly) {
  struct Case {
    std::vector<std::string> words;
    bool hook;
    int status;
  } cases[] = {
      {{}, false, 0},                     // root help
      {{"shell"}, false, 0},              // a command without action prints its help
      {{"deploy", "-h"}, false, 0},       // help flag
      {{"frobnicate"}, false, 1},         // unknown command
      {{"deploy", "--bogus"}, false, 1},  // flag error
      {{"deploy"}, true, 1},              // argument count
      {{"deploy", "web"}, true, 1},       // required flags
      {{"help", "deploy"}, true, 0},      // the help command has an action
      {{"completion", "bash"}, true, 0},  // and so have the completion scripts
  };
  for (const Case& c : cases) {
    Outcome o = RunExecute(c.words);
    EXPECT_EQ(o.events, c.hook ? std::vector<std::string>{"hook"} : std::vector<std::string>{})
        << ::testing::PrintToString(c.words);
    EXPECT_EQ(o.status, c.status) << ::testing::PrintToString(c.words);
  }
}

TEST(ExecuteTest, CompletionScriptCallsTheProgramBack) {
  Outcome o = RunExecute({"completion", "bash"});
  EXPECT_TRUE(o.out.starts_with("# bash completion for app\n")) << o.out;
  EXPECT_NE(o.out.find(" __complete "), std::string::npos);
  EXPECT_NE(o.out.find("complete -F _app_complete app\n"), std::string::npos);

  o = RunExecute({"__complete", "shell", "b"});
  EXPECT_EQ(o.out, "bash\tFor bash\n:none\n");
  EXPECT_TRUE(o.events.empty());
}

}  // namespace
}  // namespace tunnelsmith::cli
