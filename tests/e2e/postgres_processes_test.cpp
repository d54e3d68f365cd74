// Many processes of the built executable on one PostgreSQL store at once, each with a lock folder
// of its own, so that nothing but the database can keep them apart: the deployer's advisory locks
// and the allocation that passes over locked ports. Stand-in containers shared by all of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/container_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/postgres_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ContainerFixture;
using testing::PostgresServer;
using testing::ProcessResult;
using testing::TempDir;

constexpr const char* kIni = "/opt/frp/frp_0.52.0_linux_amd64/frpc.ini";
const std::vector<std::string> kContainers = {"c1", "c2", "c3", "c4"};

// The proxy sections of an frpc.ini text as "name:public port".
std::set<std::string> Sections(const std::string& ini) {
  static const std::regex kSection(R"(\n\[([^\n]*)\]\n(?:[^\n]+\n)*?remote_port = (\d+)\n)");
  std::set<std::string> sections;
  const std::string text = "\n" + ini;
  for (std::sregex_iterator it(text.begin(), text.end(), kSection), end; it != end; ++it) {
    if ((*it)[1] != "common") sections.insert((*it)[1].str() + ":" + (*it)[2].str());
  }
  return sections;
}

class PostgresProcessesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (PostgresServer::Available() && ContainerFixture::Supported()) server_ = new PostgresServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "needs PostgreSQL, root and unshare --mount";
    database_ = server_->CreateDatabase();
    // The url travels in the environment, as an operator's secret would.
    ProcessResult init = Run({"init"}, 0);
    ASSERT_EQ(init.status, 0) << init.err;
    fixture_.SetDelay(0.05);
  }

  // The config of process `n`: its own lock folder next to its own (unused) database path.
  std::string Config(int n) {
    return work_.Write("config" + std::to_string(n) + ".yaml",
                       "database:\n  driver: postgres\n  path: " +
                           work_.File("host" + std::to_string(n) + ".db") +
                           "\nport_pool:\n  start: 30000\n  end: 30099\n"
                           "frp:\n  server_addr: 10.0.0.1\n  server_port: 7000\n  token: s3cret\n"
                           "traefik:\n  config_path: " +
                           traefik_ + "\n  host_ip: 10.0.0.1\n");
  }
  testing::ProcessOptions Options() const {
    testing::ProcessOptions options = fixture_.Options();
    options.env.emplace_back("DATABASE.URL", server_->Url(database_));
    return options;
  }
  ProcessResult Run(std::vector<std::string> args, int n) {
    args.insert(args.begin(), {"--config", Config(n)});
    return testing::RunTunnelsmith(args, Options());
  }
  static std::vector<std::string> Deploy(const std::string& name, const std::string& container) {
    return {"deploy", name, "-c", container, "-d", name + ".example.com", "-p", "8080"};
  }
  std::vector<std::vector<std::string>> Query(const std::string& sql) const {
    return server_->Query(database_, sql);
  }

  // Every container forwards exactly its stored services, every port once, every route there.
  void ExpectConsistent(size_t services) {
    std::map<std::string, std::set<std::string>> expected;
    std::set<std::string> ports;
    for (const auto& row : Query("SELECT name, container_name, remote_port FROM services")) {
      expected[row[1]].insert(row[0] + ":" + row[2]);
      EXPECT_TRUE(ports.insert(row[2]).second) << "port " << row[2] << " twice";
    }
    EXPECT_EQ(ports.size(), services);
    for (const std::string& container : kContainers) {
      if (expected[container].empty()) continue;
      EXPECT_EQ(Sections(fixture_.ReadFile(container, kIni)), expected[container]) << container;
    }
    EXPECT_EQ(Query("SELECT count(*) FROM ports WHERE status = 'used'")[0][0],
              std::to_string(services));
    const std::string traefik = testing::ReadFile(traefik_);
    for (const std::string& port : ports) {
      EXPECT_THAT(traefik, HasSubstr("url: http://10.0.0.1:" + port + "\n"));
    }
  }

  static PostgresServer* server_;
  std::string database_;
  ContainerFixture fixture_{kContainers};
  TempDir work_;
  std::string traefik_ = work_.Write("traefik.yml", "");
};

PostgresServer* PostgresProcessesTest::server_ = nullptr;

TEST_F(PostgresProcessesTest, FortyDeploymentsFromProcessesWithTheirOwnLockFoldersAllHold) {
  constexpr int kDeployments = 40;
  std::vector<ProcessResult> results(kDeployments);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kDeployments; ++i) {
      threads.emplace_back([&, i] {
        results[i] = Run(Deploy("s" + std::to_string(i), kContainers[i % kContainers.size()]), i);
      });
    }
  }
  for (const ProcessResult& r : results) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(PostgresServer::kPassword)));
  }
  ExpectConsistent(kDeployments);
  // The lowest ports, each once.
  EXPECT_EQ(Query("SELECT max(remote_port) FROM services")[0][0],
            std::to_string(30000 + kDeployments - 1));
  ProcessResult doctor = Run({"doctor"}, 0);
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  EXPECT_THAT(doctor.out, HasSubstr("No inconsistencies found"));
  // No advisory lock is left behind.
  EXPECT_EQ(Query("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'")[0][0], "0");
}

TEST_F(PostgresProcessesTest, AProcessKilledInTheMiddleLetsGoOfItsLocksAndDoctorRepairs) {
  // A deployment that waits in its container work, holding its name, domain and container
  // locks, is killed.
  fixture_.SetDelay(2);
  std::vector<std::string> args = Deploy("victim", "c1");
  args.insert(args.begin(), {"--config", Config(1)});
  {
    testing::Child victim(
        [&] {
          std::vector<std::string> argv = {testing::TunnelsmithBinary()};
          argv.insert(argv.end(), args.begin(), args.end());
          return argv;
        }(),
        Options());
    victim.WaitForErr("Starting deployment: victim");
    for (int i = 0; i < 100; ++i) {
      if (Query("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'")[0][0] != "0") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(Query("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'")[0][0], "0");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    victim.Signal(SIGKILL);
    victim.Wait();
  }
  fixture_.SetDelay(0);
  // Its locks went with its connection: another process deploys into the same container and
  // under the same name at once.
  for (int i = 0; i < 100; ++i) {
    if (Query("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'")[0][0] == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Query("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'")[0][0], "0");
  ProcessResult other = Run(Deploy("other", "c1"), 2);
  EXPECT_EQ(other.status, 0) << other.err;
  // Whatever the dead one left half done, doctor --fix repairs, and then finds nothing.
  ProcessResult fix = Run({"doctor", "--fix"}, 3);
  EXPECT_THAT(fix.status, ::testing::AnyOf(0, 1)) << fix.err;
  ProcessResult doctor = Run({"doctor"}, 4);
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  ProcessResult again = Run(Deploy("victim", "c1"), 5);
  EXPECT_EQ(again.status, 0) << again.err;
  ExpectConsistent(2);
}

// A host's SQLite store moved into PostgreSQL: every row and identifier comes along, the next
// identifiers go on from the old counters, and the doctor on the new store finds nothing.
TEST_F(PostgresProcessesTest, StoreCopyMovesASqliteStoreIntoAnEmptyDatabase) {
  const std::string sqlite = work_.Write(
      "sqlite.yaml", "database:\n  path: " + work_.File("old.db") +
                         "\nport_pool:\n  start: 30000\n  end: 30099\n"
                         "frp:\n  server_addr: 10.0.0.1\n  server_port: 7000\n  token: s3cret\n"
                         "traefik:\n  config_path: " +
                         traefik_ + "\n  host_ip: 10.0.0.1\n");
  auto onSqlite = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", sqlite});
    return testing::RunTunnelsmith(args, fixture_.Options());
  };
  ASSERT_EQ(onSqlite({"init"}).status, 0);
  for (const char* name : {"a", "b", "c"}) {
    ProcessResult r = onSqlite(Deploy(name, name == std::string("b") ? "c2" : "c1"));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  ASSERT_EQ(onSqlite({"delete", "c"}).status, 0);

  // A password on the command line is refused; the target comes from the environment instead.
  const std::string target = server_->CreateDatabase();
  ProcessResult refused = onSqlite({"store", "copy", "--to", server_->Url(target)});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(testing::StripLogTimes(refused.err),
              HasSubstr("Store copy failed: --to holds a password: put it in ~/.pgpass or "
                        "PGPASSWORD, or set database.url\n"));
  testing::ProcessOptions options = fixture_.Options();
  options.env.emplace_back("DATABASE.URL", server_->Url(target));
  ProcessResult copied = testing::RunTunnelsmith({"--config", sqlite, "store", "copy"}, options);
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_THAT(copied.out, HasSubstr(" into PostgreSQL: "));
  EXPECT_THAT(copied.out, HasSubstr(": 4 tables, 100 ports, 2 services, 4 log entries\n"));
  // Again into the same database: refused, nothing changed.
  ProcessResult twice = testing::RunTunnelsmith({"--config", sqlite, "store", "copy"}, options);
  EXPECT_EQ(twice.status, 1);
  EXPECT_THAT(twice.err, HasSubstr("the target database is not empty"));

  database_ = target;
  EXPECT_EQ(Query("SELECT id, name, remote_port FROM services ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"1", "a", "30000"}, {"2", "b", "30001"}}));
  ProcessResult doctor = Run({"doctor"}, 0);
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  EXPECT_THAT(doctor.out, HasSubstr("No inconsistencies found"));
  ProcessResult next = Run(Deploy("d", "c2"), 0);
  ASSERT_EQ(next.status, 0) << next.err;
  // Identifiers are never handed out twice: c had 3.
  EXPECT_EQ(Query("SELECT id FROM services WHERE name = 'd'")[0][0], "4");
  ExpectConsistent(3);
}

// The primary stops and the standby (synchronous) is promoted while deployments run in processes
// of their own: each one either succeeds and is stored on the new primary, or fails and says so;
// doctor --fix repairs what the interrupted ones left, and nothing reported done is lost.
TEST_F(PostgresProcessesTest, AFailoverDuringDeploymentsLosesNothingReportedDone) {
  PostgresServer primary;
  database_ = primary.CreateDatabase();
  auto standby = primary.MakeStandby();
  primary.Query("postgres", "ALTER SYSTEM SET synchronous_standby_names = '*'");
  primary.Query("postgres", "SELECT pg_reload_conf()");
  const std::string url = "host=127.0.0.1,127.0.0.1 port=" + std::to_string(primary.port()) +
                          "," + std::to_string(standby->port()) + " user=" +
                          PostgresServer::kUser + " password=" + PostgresServer::kPassword +
                          " dbname=" + database_ + " target_session_attrs=read-write";
  testing::ProcessOptions options = fixture_.Options();
  options.env.emplace_back("DATABASE.URL", url);
  auto run = [&](std::vector<std::string> args, int n) {
    args.insert(args.begin(), {"--config", Config(n)});
    return testing::RunTunnelsmith(args, options);
  };
  ASSERT_EQ(run({"init"}, 0).status, 0);
  fixture_.SetDelay(0.2);

  constexpr int kDeployments = 12;
  std::vector<ProcessResult> results(kDeployments);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kDeployments; ++i) {
      threads.emplace_back([&, i] {
        // Started over a few seconds, so that some begin before, some during, some after.
        std::this_thread::sleep_for(std::chrono::milliseconds(250 * i));
        results[i] = run(Deploy("f" + std::to_string(i), kContainers[i % kContainers.size()]), i);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    primary.Stop();
    standby->Promote();
  }
  fixture_.SetDelay(0);

  std::set<std::string> done;
  for (int i = 0; i < kDeployments; ++i) {
    if (results[i].status == 0) {
      done.insert("f" + std::to_string(i));
    } else {
      // Failed in the middle, or could not reach a server that takes writes at its start.
      EXPECT_THAT(results[i].err, ::testing::AnyOf(HasSubstr("Deployment failed: "),
                                                   HasSubstr("Failed to connect database: ")))
          << results[i].err;
    }
  }
  EXPECT_FALSE(done.empty());
  ProcessResult fix = run({"doctor", "--fix"}, 0);
  EXPECT_THAT(fix.status, ::testing::AnyOf(0, 1)) << fix.out << fix.err;
  ProcessResult doctor = run({"doctor"}, 0);
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;

  std::set<std::string> stored;
  for (const auto& row : standby->Query(database_, "SELECT name FROM services")) {
    stored.insert(row[0]);
  }
  for (const std::string& name : done) EXPECT_TRUE(stored.contains(name)) << name << " was lost";
  // What the store holds, the containers forward.
  std::map<std::string, std::set<std::string>> expected;
  for (const auto& row :
       standby->Query(database_, "SELECT name, container_name, remote_port FROM services")) {
    expected[row[1]].insert(row[0] + ":" + row[2]);
  }
  for (const auto& [container, sections] : expected) {
    EXPECT_EQ(Sections(fixture_.ReadFile(container, kIni)), sections) << container;
  }
}

// Two serve on one store, each with its own lock folder and port, take registrations at once into
// shared containers; one of them runs the health checks. Killed with SIGKILL in the middle of a
// second batch, that one leaves its locks and its turn to the other, which carries on; doctor
// --fix repairs what the dead one left.
TEST_F(PostgresProcessesTest, TwoServeTakeRegistrationsAndOneSurvivesTheOther) {
  const std::string kToken = "registration-token-7";
  const uint16_t ports[2] = {testing::FreePort(), testing::FreePort()};
  auto config = [&](int n) {
    return work_.Write("serve" + std::to_string(n) + ".yaml",
                       "database:\n  driver: postgres\n  path: " +
                           work_.File("serve" + std::to_string(n) + ".db") +
                           "\nport_pool:\n  start: 30000\n  end: 30099\n"
                           "frp:\n  server_addr: 127.0.0.1\n  server_port: 7000\n  token: s3cret\n"
                           "traefik:\n  config_path: " +
                           traefik_ +
                           "\n  host_ip: 127.0.0.1\nhealth:\n  interval: 1\n"
                           "server:\n  host: 127.0.0.1\n  port: " +
                           std::to_string(ports[n]) + "\n  token: " + kToken + "\n");
  };
  auto serve = [&](int n) {
    auto child = std::make_unique<testing::Child>(
        testing::TunnelsmithArgv({"--config", config(n), "serve"}), Options());
    child->WaitForErr("Binary download: ");
    testing::WaitForListening(ports[n]);
    return child;
  };
  auto registerAt = [&](int n, const std::string& name, const std::string& container) {
    const std::string body = R"({"service_name":")" + name + R"(","container_name":")" +
                             container + R"(","domain":")" + name +
                             R"(.example.com","local_port":8080})";
    return testing::Fetch(ports[n], testing::Get("/api/register",
                                                 "Content-Length: " +
                                                     std::to_string(body.size()) +
                                                     "\r\nAuthorization: Bearer " + kToken +
                                                     "\r\n",
                                                 "POST") +
                                        body);
  };
  // The doctor and its repairs with the serve's settings, from a lock folder of their own.
  auto doctorRun = [&](std::vector<std::string> args) {
    const std::string own = work_.Write(
        "doctor.yaml", testing::ReadFile(config(1)) + "\n");
    args.insert(args.begin(), {"--config", own});
    return testing::RunTunnelsmith(args, Options());
  };
  auto first = serve(0);
  first->WaitForErr("Health checks: this serve runs them");
  auto second = serve(1);

  constexpr int kRegistrations = 40;
  std::vector<int> status(kRegistrations);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRegistrations; ++i) {
      threads.emplace_back([&, i] {
        status[i] = registerAt(i % 2, "r" + std::to_string(i),
                               kContainers[i % kContainers.size()]).status;
      });
    }
  }
  for (int i = 0; i < kRegistrations; ++i) EXPECT_EQ(status[i], 200) << "r" << i;
  std::map<std::string, std::set<std::string>> expected;
  std::set<std::string> used;
  for (const auto& row : Query("SELECT name, container_name, remote_port FROM services")) {
    expected[row[1]].insert(row[0] + ":" + row[2]);
    EXPECT_TRUE(used.insert(row[2]).second) << "port " << row[2] << " twice";
  }
  EXPECT_EQ(used.size(), size_t{kRegistrations});
  for (const auto& [container, sections] : expected) {
    EXPECT_EQ(Sections(fixture_.ReadFile(container, kIni)), sections) << container;
  }
  const std::string traefik = testing::ReadFile(traefik_);
  for (const std::string& port : used) {
    EXPECT_THAT(traefik, HasSubstr("url: http://127.0.0.1:" + port + "\n"));
  }
  ProcessResult clean = doctorRun({"doctor"});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_THAT(second->err(), Not(HasSubstr("Health checks: this serve runs them")));

  // A second batch; the first serve dies in its middle.
  fixture_.SetDelay(0.2);
  std::vector<int> late(10);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&, i] {
        try {
          late[i] = registerAt(i % 2, "late" + std::to_string(i),
                               kContainers[i % kContainers.size()])
                        .status;
        } catch (const std::exception&) {
          late[i] = -1;  // the serve that answered it was killed
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    first->Signal(SIGKILL);
    first->Wait();
  }
  fixture_.SetDelay(0);
  for (int i = 1; i < 10; i += 2) EXPECT_EQ(late[i], 200) << "late" << i << " on the survivor";
  second->WaitForErr("Health checks: this serve runs them");
  ProcessResult fix = doctorRun({"doctor", "--fix"});
  EXPECT_THAT(fix.status, ::testing::AnyOf(0, 1)) << fix.out << fix.err;
  ProcessResult doctor = doctorRun({"doctor"});
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  // The survivor still takes registrations.
  EXPECT_EQ(registerAt(1, "after", "c1").status, 200);
  EXPECT_EQ(doctorRun({"doctor"}).status, 0);
}

}  // namespace
}  // namespace tunnelsmith
