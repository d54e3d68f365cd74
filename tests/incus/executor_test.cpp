#include "internal/incus/executor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tunnelsmith::incus {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Stands in for the Incus client: container "argv" prints the arguments it got, each followed by
// a NUL byte; any other container runs the command with bash, in this same process.
constexpr const char* kStandIn = R"(#!/bin/bash
: >>"${0%/*}/started"
if [ "$2" = argv ]; then
  printf '%s\0' "$@"
  exit 0
fi
exec bash -c "$6"
)";

// Sets PATH for one test and restores it afterwards.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest() : path_(dir_.path() + ":/usr/bin:/bin") {
    fs::permissions(dir_.Write("incus", kStandIn), fs::perms::owner_all);
  }

  std::string Failure(const std::string& container, const std::string& cause,
                      const std::string& output) {
    return "failed to execute command in container " + container + ": " + cause +
           "\nOutput: " + output;
  }

  TempDir dir_;
  ScopedPath path_;
  std::unique_ptr<Executor> executor_ = NewExecutor();
};

TEST_F(ExecutorTest, PassesTheCommandAsOneArgumentByteForByte) {
  const std::string command =
      "echo 'single' \"double $HOME\" `date` \\\n"
      "cat > /tmp/x << 'EOF'\n"
      "[common]\ntoken = $secret ${x} \"q\" 'q'\n"
      "EOF\n";
  auto out = executor_->ExecuteInContainer("argv", command);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, std::string("exec\0argv\0--\0bash\0-c\0", 21) + command + '\0');
}

TEST_F(ExecutorTest, BashInTheContainerInterpretsTheCommand) {
  auto out =
      executor_->ExecuteInContainer("box", "x=1\ncat << 'EOF'\n$x `y` \"q\" 'q'\nEOF\necho $x");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "$x `y` \"q\" 'q'\n1\n");
}

TEST_F(ExecutorTest, MergesOutputAndErrorsInWriteOrder) {
  auto out = executor_->ExecuteInContainer("box", "echo one; echo two >&2; echo three");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "one\ntwo\nthree\n");
}

TEST_F(ExecutorTest, StandardInputIsEmpty) {
  auto out = executor_->ExecuteInContainer("box", "cat; echo done");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "done\n");
}

TEST_F(ExecutorTest, ReadsOutputLargerThanThePipe) {
  auto out = executor_->ExecuteInContainer("box", "head -c 300000 /dev/zero | tr '\\0' a; exit 0");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, std::string(300000, 'a'));
}

TEST_F(ExecutorTest, ReportsHowTheCommandEnded) {
  struct Case {
    std::string command;
    std::optional<std::string> output;  // on success
    std::string error;                  // otherwise
  };
  const std::vector<Case> cases = {
      {"true", "", ""},
      {"echo warning >&2", "warning\n", ""},
      {"echo partial; exit 3", std::nullopt, Failure("box", "exit status 3", "partial\n")},
      {"exit 255", std::nullopt, Failure("box", "exit status 255", "")},
      {"kill -KILL $$", std::nullopt, Failure("box", "signal: killed", "")},
      {"echo before; kill -TERM $$", std::nullopt,
       Failure("box", "signal: terminated", "before\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto out = executor_->ExecuteInContainer("box", c.command);
    if (c.output) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, *c.output);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.error);
    }
  }
}

TEST_F(ExecutorTest, MissingIncusIsNotFoundOnPath) {
  TempDir empty;
  fs::permissions(empty.Write("incus", "#!/bin/sh\n"), fs::perms::owner_read);  // not executable
  ScopedPath path(empty.path() + "::/nonexistent");
  auto out = executor_->ExecuteInContainer("box", "true");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            Failure("box", "exec: \"incus\": executable file not found in $PATH", ""));
}

TEST_F(ExecutorTest, RefusesNamesThatReadAsOptions) {
  for (const std::string name : {"-h", "--all", "-"}) {
    auto out = executor_->ExecuteInContainer(name, "true");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), base::ErrorKind::kInvalid);
    EXPECT_NE(out.error().message().find("\"" + name + "\""), std::string::npos)
        << out.error().message();
  }
  EXPECT_FALSE(fs::exists(dir_.File("started")));
}

TEST_F(ExecutorTest, ManyCallsAtOnceEachGetTheirOwnOutput) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 16;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto out =
            executor_->ExecuteInContainer("box" + id, "echo out-" + id + "; echo err-" + id +
                                                          " >&2; exit " + std::to_string(i % 2));
        got[t].push_back(out ? *out : out.error().message());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kCalls; ++i) {
      std::string id = std::to_string(t) + "-" + std::to_string(i);
      std::string printed = "out-" + id + "\nerr-" + id + "\n";
      EXPECT_EQ(got[t][i], i % 2 == 0 ? printed : Failure("box" + id, "exit status 1", printed));
    }
  }
}

// Whether process `pid` has ended (gone, or a zombie nobody reaped yet), waiting up to 10 s for
// a kill to take effect.
bool Ended(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    if (line.substr(line.rfind(')') + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ExecutorTest, KillsEveryProcessOfAHangingCommandAtTheDeadline) {
  auto executor = NewExecutor({.command = std::chrono::seconds(1)});
  // The background sleep keeps the pipe open after its parent is gone, as a stuck download
  // started by a script would.
  auto out = executor->ExecuteInContainer(
      "box", "echo started; sleep 600 & echo $! > " + dir_.File("bg") + "; exec sleep 600");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), Failure("box", "timed out after 1 s", "started\n"));
  EXPECT_TRUE(Ended(std::stoi(testing::ReadFile(dir_.File("bg")))));
}

TEST_F(ExecutorTest, DownloadsHaveTheirOwnDeadline) {
  auto executor =
      NewExecutor({.command = std::chrono::seconds(1), .download = std::chrono::seconds(30)});
  const std::string slow = "sleep 2; echo done";
  auto download = executor->ExecuteDownloadInContainer("box", slow);
  ASSERT_TRUE(download) << download.error().message();
  EXPECT_EQ(*download, "done\n");
  auto command = executor->ExecuteInContainer("box", slow);
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().message(), Failure("box", "timed out after 1 s", ""));
}

// What callers parse is standard output alone; a failure still shows both streams.
TEST_F(ExecutorTest, ReadFromContainerHandsBackStandardOutputOnly) {
  auto out = executor_->ReadFromContainer("box", "echo greeting >&2; echo active");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "active\n");
  auto failed = executor_->ReadFromContainer("box", "echo one; echo two >&2; exit 3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), Failure("box", "exit status 3", "one\ntwo\n"));
}

// A download's limit holds inside the container: what the command started ends there too.
TEST_F(ExecutorTest, DownloadTimeLimitEndsWhatTheCommandStarted) {
  auto executor =
      NewExecutor({.command = std::chrono::seconds(30), .download = std::chrono::seconds(1)});
  auto out = executor->ExecuteDownloadInContainer(
      "box", "sleep 600 & echo $! > " + dir_.File("bg") + "; wait");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), Failure("box", "timed out after 1 s", ""));
  EXPECT_TRUE(Ended(std::stoi(testing::ReadFile(dir_.File("bg")))));
}

TEST(TargetTest, ProjectAndNameOfATarget) {
  EXPECT_EQ(TargetOf("", "c1", ""), "c1");
  EXPECT_EQ(TargetOf("default", "c1", ""), "c1");
  EXPECT_EQ(TargetOf("p1", "c1", "p1"), "c1");
  EXPECT_EQ(TargetOf("default", "c1", "p1"), "default/c1");
  EXPECT_EQ(TargetOf("p1", "remote:c1", "default"), "p1/remote:c1");
  const Target target = ParseTarget("p1/remote:c1");
  EXPECT_EQ(target.Project, "p1");
  EXPECT_EQ(target.Name, "remote:c1");
  EXPECT_EQ(ParseTarget("c1").Project, "");
}

size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST_F(ExecutorTest, ChildInheritsNoDescriptorAndNoneLeaks) {
  int inheritable[2];
  ASSERT_EQ(::pipe(inheritable), 0);  // without close-on-exec, as a careless library would
  const size_t before = OpenDescriptors();

  auto out = executor_->ExecuteInContainer(
      "box", "for fd in 3 4 5 6 7 8 9 " + std::to_string(inheritable[1]) +
                 "; do [ -e /proc/$$/fd/$fd ] && echo inherited $fd; done; echo checked");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "checked\n");
  for (int i = 0; i < 10; ++i) {
    (void)executor_->ExecuteInContainer("box", i % 2 ? "exit 1" : "echo ok");
  }
  EXPECT_EQ(OpenDescriptors(), before);
  ::close(inheritable[0]);
  ::close(inheritable[1]);
}

// Standard input carries any text, of any size, whole and unchanged; a command that reads none of
// it, or only part, neither hangs nor takes this process down with SIGPIPE; the command line holds
// none of it.
TEST_F(ExecutorTest, StandardInputCarriesTheTextAndStaysOffTheCommandLine) {
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
  struct Case {
    std::string command;
    std::string input;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"cat; echo end", "token = s3cret 'q' \"q\" $x\nEOF\n",
       "token = s3cret 'q' \"q\" $x\nEOF\nend\n"},
      {"wc -c", big, std::to_string(big.size()) + "\n"},
      {"head -c 5", big, big.substr(0, 5)},
      {"echo ignored", big, "ignored\n"},
      {"exec 0<&-; sleep 0.2; echo closed", big, "closed\n"},
      {"cat", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto out = executor_->ExecuteWithInput("box", c.command, c.input);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.output);
  }
  auto argv = executor_->ExecuteWithInput("argv", "true", "s3cret");
  ASSERT_TRUE(argv) << argv.error().message();
  EXPECT_EQ(*argv, std::string("exec\0argv\0--\0bash\0-c\0true\0", 26));
  auto failed = executor_->ExecuteWithInput("box", "cat; exit 4", "partial\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), Failure("box", "exit status 4", "partial\n"));
}

// KillRunning ends every command under way, with everything it started; their calls fail as
// killed, and later commands run as before.
TEST_F(ExecutorTest, KillRunningEndsEveryCommandUnderWay) {
  constexpr int kCommands = 3;
  std::vector<std::string> errors(kCommands);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCommands; ++i) {
    threads.emplace_back([&, i] {
      auto out = executor_->ExecuteWithInput(
          "box", "sleep 600 & cat; echo $! > " + dir_.File("bg" + std::to_string(i)) + "; wait",
          "x");
      errors[i] = out ? "success" : out.error().message();
    });
  }
  for (int i = 0; i < kCommands; ++i) {
    while (!fs::exists(dir_.File("bg" + std::to_string(i))) ||
           testing::ReadFile(dir_.File("bg" + std::to_string(i))).empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  executor_->KillRunning();
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kCommands; ++i) {
    EXPECT_EQ(errors[i], Failure("box", "signal: killed", "x"));
    EXPECT_TRUE(Ended(std::stoi(testing::ReadFile(dir_.File("bg" + std::to_string(i))))));
  }
  auto after = executor_->ExecuteInContainer("box", "echo again");
  EXPECT_EQ(after.value_or(after.error().message()), "again\n");
}

}  // namespace
}  // namespace tunnelsmith::incus
