// init and ports as operators run them: the built executable on a configuration file and a real
// SQLite file, with its output, log and exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/db/db_testing.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::StripLogTimes;
using testing::TempDir;
using testing::WithoutTrace;

const std::string kInitialized = "✓ Database and port pool initialized successfully\n";

// What the commands print once the statement trace is taken out of standard output.
std::string PortsOutput(int total, int free, int used, int reserved, const std::string& usage) {
  return "\nPort Pool Status:\n----------------\nTotal:    " + std::to_string(total) +
         "\nFree:     " + std::to_string(free) + "\nUsed:     " + std::to_string(used) +
         "\nReserved: " + std::to_string(reserved) + "\n\nUsage:    " + usage + "%\n";
}

class PoolCommandsTest : public ::testing::Test {
 protected:
  // Writes a configuration for the given pool and returns its path.
  std::string Config(const std::string& pool) {
    return work_.Write("tunnelsmith.yaml", "database:\n  path: " + db_ + "\nport_pool:\n" + pool);
  }
  ProcessResult Run(const std::vector<std::string>& args, ProcessOptions options = {}) {
    options.cwd = work_.path();
    return testing::RunTunnelsmith(args, options);
  }

  TempDir work_;
  std::string db_ = work_.File("pool.db");
};

TEST_F(PoolCommandsTest, InitFillsThePoolAndPortsCountsIt) {
  const std::string config =
      Config("  start: 10000\n  end: 10002\n  reserved:\n    - \"10002\"\n    - 9000-9100\n");
  ProcessResult init = Run({"--config", config, "init", "ignored", "words"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(WithoutTrace(init.out), kInitialized);
  EXPECT_EQ(StripLogTimes(init.err), "Using config file: " + config +
                                         "\nInitializing port pool: 10000-10002\n"
                                         "Port pool initialized: 3 ports\n");
  // The opening's nine statements, the count, and one insert of three value lists.
  const auto trace = testing::ParseTrace(init.out.substr(0, init.out.size() - kInitialized.size()));
  ASSERT_EQ(trace.size(), 11u);
  EXPECT_EQ(trace[9].sql, "SELECT count(*) FROM `ports`");
  EXPECT_THAT(trace[10].sql, ::testing::StartsWith("INSERT INTO `ports` (`port`,`status`,"));
  EXPECT_THAT(trace[10].location, ::testing::StartsWith("internal/db/ports.cpp:"));
  EXPECT_EQ(trace[10].rows, "3");

  ProcessResult ports = Run({"--config", config, "ports"});
  ASSERT_EQ(ports.status, 0) << ports.err;
  EXPECT_EQ(WithoutTrace(ports.out), PortsOutput(3, 2, 0, 1, "0.0"));
  EXPECT_EQ(testing::ParseTrace(ports.out.substr(0, ports.out.find("\nPort Pool"))).size(),
            12u + 4u);

  // One port of three taken.
  testing::Sql(db_, "UPDATE ports SET status = 'used' WHERE port = 10000");
  ports = Run({"--config", config, "ports"});
  EXPECT_EQ(WithoutTrace(ports.out), PortsOutput(3, 1, 1, 1, "33.3"));
}

TEST_F(PoolCommandsTest, EmptyPoolShowsNaN) {
  ProcessResult ports = Run({"--config", Config("  start: 1\n  end: 0\n"), "ports"});
  ASSERT_EQ(ports.status, 0) << ports.err;
  EXPECT_EQ(WithoutTrace(ports.out), PortsOutput(0, 0, 0, 0, "NaN"));
}

TEST_F(PoolCommandsTest, SecondInitChangesNothing) {
  ASSERT_EQ(Run({"--config", Config("  start: 10000\n  end: 10001\n"), "init"}).status, 0);
  // The environment wins over the file.
  ProcessOptions env;
  env.env = {{"PORT_POOL.START", "20000"}, {"PORT_POOL.END", "0x4E84"}};
  ProcessResult again = Run({"--config", Config("  start: 10000\n  end: 10001\n"), "init"}, env);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(WithoutTrace(again.out), kInitialized);
  EXPECT_THAT(StripLogTimes(again.err), ::testing::EndsWith("\nPort pool already initialized\n"));
  EXPECT_THAT(testing::Sql(db_, "SELECT port FROM ports"),
              ::testing::ElementsAre("10000", "10001"));
}

TEST_F(PoolCommandsTest, FailuresEndWithAFatalLine) {
  struct Case {
    std::string pool;
    std::string db;
    std::string command;
    std::string fatal;
  };
  const Case cases[] = {
      {"  start: 1\n  end: 2\n", "/no/such/folder/pool.db", "init",
       "Failed to connect database: failed to connect database: unable to open database file: no "
       "such file or directory"},
      {"  start: 1\n  end: 2\n", "/no/such/folder/pool.db", "ports",
       "Failed to connect database: failed to connect database: unable to open database file: no "
       "such file or directory"},
      {"  start: 10\n  end: 20\n  reserved: [\"12\", \"x13\"]\n", "", "init",
       "Failed to initialize port pool: invalid reserved port entry \"x13\": want a port number "
       "or a range such as 20990-20999"},
      {"  start: 10\n  end: 5\n", "", "init",
       "Failed to initialize port pool: invalid port range 10-5: the end port is below the start "
       "port"},
      // No pool configured made the pool {0}; ports beyond TCP's were stored.
      {"", "", "init",
       "Failed to initialize port pool: invalid port range 0-0: ports must lie in 1-65535 (set "
       "port_pool.start and port_pool.end)"},
      {"  start: -5\n  end: 10\n", "", "init",
       "Failed to initialize port pool: invalid port range -5-10: ports must lie in 1-65535 (set "
       "port_pool.start and port_pool.end)"},
      {"  start: 65000\n  end: 65536\n", "", "init",
       "Failed to initialize port pool: invalid port range 65000-65536: ports must lie in "
       "1-65535 (set port_pool.start and port_pool.end)"},
      {"  start: 10000\n  end: 9999\n", "", "init",
       "Failed to initialize port pool: invalid port range 10000-9999: the end port is below the "
       "start port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fatal);
    const std::string config = Config(c.pool);
    ProcessOptions options;
    if (!c.db.empty()) options.env = {{"DATABASE.PATH", c.db}};
    ProcessResult r = Run({"--config", config, c.command}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(WithoutTrace(r.out), "");
    EXPECT_THAT(StripLogTimes(r.err), ::testing::EndsWith("\n" + c.fatal + "\n"));
  }
  EXPECT_THAT(testing::Sql(db_, "SELECT count(*) FROM ports"), ::testing::ElementsAre("0"));
}

// Without database.path SQLite opened a private temporary database: `init` reported success and
// stored nothing.
TEST_F(PoolCommandsTest, EveryCommandThatOpensTheStoreRefusesAnEmptyDatabasePath) {
  const std::string config = work_.Write("nopath.yaml", "port_pool:\n  start: 1\n  end: 2\n");
  for (const char* command : {"init", "ports", "list", "delete", "deploy", "serve"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {"--config", config, command};
    if (std::string(command) == "delete") args.push_back("web");
    if (std::string(command) == "deploy") {
      args.insert(args.end(), {"web", "-c", "box", "-d", "web.example.com", "-p", "80"});
    }
    ProcessResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(StripLogTimes(r.err),
                ::testing::EndsWith("\nFailed to connect database: database.path is empty: set "
                                    "it in the configuration\n"));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work_.path()), {}), 1);
}

}  // namespace
}  // namespace tunnelsmith
