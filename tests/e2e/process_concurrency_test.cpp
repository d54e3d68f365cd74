// Deployments and deletions split over many processes of the built executable at once (commands
// beside each other, as beside `serve`), on one SQLite file, one Traefik file and stand-in
// containers: every container must forward exactly its stored services, each on its own port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/db/db_testing.h"
#include "tests/support/container_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

using testing::ContainerFixture;
using testing::kIni;
using testing::kUnit;
using testing::ProcessResult;
using testing::Sql;
using testing::StripLogTimes;
using testing::TempDir;

const std::vector<std::string> kContainers = {"c1", "c2", "c3"};

// The proxy sections of an frpc.ini text as "name:public port".
std::vector<std::string> Sections(const std::string& ini) {
  static const std::regex kSection(R"(\n\[([^\n]*)\]\n(?:[^\n]+\n)*?remote_port = (\d+)\n)");
  std::vector<std::string> sections;
  const std::string text = "\n" + ini;
  for (std::sregex_iterator it(text.begin(), text.end(), kSection), end; it != end; ++it) {
    if ((*it)[1] != "common") sections.push_back((*it)[1].str() + ":" + (*it)[2].str());
  }
  return sections;
}

// The last log line of a command (its outcome when it failed), without the time.
std::string LastErrorLine(const ProcessResult& result) {
  std::string err = StripLogTimes(result.err);
  if (!err.empty() && err.back() == '\n') err.pop_back();
  return err.substr(err.rfind('\n') + 1);
}

class ProcessConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ContainerFixture::Supported()) GTEST_SKIP() << "needs root and unshare --mount";
    ProcessResult init = Run({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
    // Deployments of "bad" fail at the insert and must be undone.
    Sql(db_,
        "CREATE TRIGGER refuse BEFORE INSERT ON services WHEN NEW.name = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'bad deployment'); END");
    // Each container command waits, so that the processes' steps interleave.
    fixture_.SetDelay(0.1);
  }

  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", config_});
    return testing::RunTunnelsmith(args, fixture_.Options());
  }

  // Runs every command in a process of its own, all at once; returns the results in order.
  std::vector<ProcessResult> InParallel(const std::vector<std::vector<std::string>>& commands) {
    std::vector<ProcessResult> results(commands.size());
    {
      std::vector<std::jthread> threads;
      for (size_t i = 0; i < commands.size(); ++i) {
        threads.emplace_back([&, i] { results[i] = Run(commands[i]); });
      }
    }
    return results;
  }

  static std::vector<std::string> Deploy(const std::string& name, const std::string& container) {
    return {"deploy", name, "-c", container, "-d", name + ".example.com", "-p", "8080"};
  }

  // Checks that the containers, the Traefik file and the ports agree with the stored services;
  // returns those as "name:container:port".
  std::set<std::string> Consistent() {
    std::set<std::string> stored;
    std::map<std::string, std::set<std::string>> expected;  // container -> "name:port"
    for (const std::string& row :
         Sql(db_, "SELECT name || ':' || container_name || ':' || remote_port FROM services")) {
      stored.insert(row);
      const size_t first = row.find(':');
      const size_t second = row.find(':', first + 1);
      expected[row.substr(first + 1, second - first - 1)].insert(row.substr(0, first) + ":" +
                                                                 row.substr(second + 1));
    }
    std::set<std::string> forwardedPorts;
    for (const std::string& container : kContainers) {
      SCOPED_TRACE(container);
      if (expected[container].empty()) {
        EXPECT_FALSE(fixture_.Exists(container, kUnit)) << "frpc runs without a service";
        continue;
      }
      EXPECT_TRUE(fixture_.Exists(container, kUnit)) << "frpc stopped with services left";
      if (!fixture_.Exists(container, kIni)) continue;
      const std::vector<std::string> sections = Sections(fixture_.ReadFile(container, kIni));
      EXPECT_EQ(std::set<std::string>(sections.begin(), sections.end()), expected[container]);
      EXPECT_EQ(sections.size(), expected[container].size()) << "a section twice";
      for (const std::string& section : sections) {
        EXPECT_TRUE(forwardedPorts.insert(section.substr(section.rfind(':') + 1)).second)
            << "two sections on the port of " << section;
      }
    }
    std::set<std::string> used;
    for (const std::string& row :
         Sql(db_,
             "SELECT service_name || ':' || container_name || ':' || port FROM ports "
             "WHERE status != 'free' OR service_name != ''")) {
      used.insert(row);
    }
    EXPECT_EQ(used, stored);
    const std::string traefik = testing::ReadFile(traefik_);
    std::smatch url;
    std::set<std::string> routed;
    static const std::regex kURL("url: http://10\\.0\\.0\\.1:(\\d+)");
    for (auto it = traefik.cbegin(); std::regex_search(it, traefik.cend(), url, kURL);
         it = url.suffix().first) {
      routed.insert(url[1]);
    }
    std::set<std::string> ports;
    for (const std::string& s : stored) ports.insert(s.substr(s.rfind(':') + 1));
    EXPECT_EQ(routed, ports);
    return stored;
  }

  ContainerFixture fixture_{kContainers};
  TempDir work_;
  std::string db_ = work_.File("tunnelsmith.db");
  std::string traefik_ = work_.Write("traefik.yml", "");
  std::string config_ =
      work_.Write("tunnelsmith.yaml", "database:\n  path: " + db_ +
                                          "\nport_pool:\n  start: 30000\n  end: 30019\n"
                                          "frp:\n  server_addr: 10.0.0.1\n  server_port: 7000\n"
                                          "  token: s3cret\n"
                                          "traefik:\n  config_path: " +
                                          traefik_ + "\n  host_ip: 10.0.0.1\n");
};

// With the container lock inside one process only, two processes deploying into one container
// both reported success while frpc.ini kept one of the two sections, a failed deployment's undo
// could leave its section (whose port the pool then gave to the next service), and two processes
// deploying one name both provisioned it.
TEST_F(ProcessConcurrencyTest, ParallelProcessesKeepEveryContainerForwardingItsStoredServices) {
  std::vector<std::vector<std::string>> first;
  for (int i = 1; i <= 6; ++i) {
    first.push_back(Deploy("s" + std::to_string(i), kContainers[i % 2]));
  }
  first.push_back(Deploy("bad", "c1"));
  for (const std::string& container : kContainers) first.push_back(Deploy("dup", container));
  std::vector<ProcessResult> results = InParallel(first);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(results[i].status, 0) << results[i].err;
  EXPECT_EQ(LastErrorLine(results[6]),
            "Deployment failed: failed to save service to database: bad deployment");
  int dupWinners = 0;
  for (size_t i = 7; i < results.size(); ++i) {
    if (results[i].status == 0) {
      ++dupWinners;
    } else {
      EXPECT_EQ(LastErrorLine(results[i]),
                "Deployment failed: validation failed: service name already exists: dup");
    }
  }
  EXPECT_EQ(dupWinners, 1);
  EXPECT_EQ(Consistent().size(), 7u);

  // Deletions and deployments at once, in the same containers.
  results = InParallel({{"delete", "s1"},
                        {"delete", "s2"},
                        {"delete", "dup"},
                        Deploy("s7", "c1"),
                        Deploy("s8", "c2"),
                        Deploy("bad", "c2")});
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(results[i].status, 0) << results[i].err;
  EXPECT_EQ(results[5].status, 1);
  const std::set<std::string> left = Consistent();
  std::set<std::string> names;
  for (const std::string& s : left) names.insert(s.substr(0, s.find(':')));
  EXPECT_EQ(names, (std::set<std::string>{"s3", "s4", "s5", "s6", "s7", "s8"}));
  // Nothing is left locked: the lock folder holds no lock file.
  EXPECT_TRUE(std::filesystem::is_empty(db_ + ".locks"));
}

}  // namespace
}  // namespace tunnelsmith
