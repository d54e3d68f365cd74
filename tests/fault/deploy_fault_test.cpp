// Deployments when the world breaks under them, with the built executable, a real SQLite file, a
// real Traefik file and the stand-in containers: the Traefik file turned into a folder or its
// folder made read-only while a deployment waits in the container, and the database held by
// another process for longer than the busy time-out. Every failed deployment must be undone, and
// the database, the Traefik file and the containers must agree afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/fault/fault_testing.h"
#include "tests/support/container_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

namespace fs = std::filesystem;

using testing::ContainerFixture;
using ::testing::HasSubstr;
using testing::kEmptyTraefik;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::Rows;
using testing::TempDir;

class DeployFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ContainerFixture::Supported()) GTEST_SKIP() << "needs root and unshare --mount";
    for (const char* name : {"c1", "c2", "c3", "c4", "c5"}) fixture_.AddContainer(name);
    fs::create_directories(traefikDir_);
    std::ofstream(traefik_) << kEmptyTraefik;
    config_ = work_.Write("config.yaml", "database:\n  path: " + db_ +
                                             "\nport_pool:\n  start: 30000\n  end: 30009\n"
                                             "frp:\n  server_addr: 192.0.2.1\n  server_port: 7000\n"
                                             "  token: fault-token\n"
                                             "traefik:\n  config_path: " +
                                             traefik_ + "\n  host_ip: 192.0.2.2\n");
    ProcessResult init = Run({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
  }

  ProcessResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--config", config_};
    all.insert(all.end(), args.begin(), args.end());
    return testing::RunTunnelsmith(all, fixture_.Options());
  }
  ProcessResult Deploy(const std::string& name, const std::string& container) {
    return Run({"deploy", name, "-c", container, "-d", name + ".example.com", "-p", "8080"});
  }

  // The service names stored, the names holding a used port, and the routers of the Traefik file
  // must be one and the same set; returns it.
  std::set<std::string> ConsistentServices() {
    std::vector<std::string> stored = Rows(db_, "SELECT name FROM services ORDER BY name");
    std::vector<std::string> used =
        Rows(db_, "SELECT service_name FROM ports WHERE status = 'used' ORDER BY service_name");
    EXPECT_EQ(stored, used) << "stored services and used ports differ";
    EXPECT_EQ(Rows(db_,
                   "SELECT count(*) FROM ports WHERE status = 'free' AND (service_name != '' "
                   "OR container_name != '' OR domain != '')"),
              std::vector<std::string>{"0"});
    std::set<std::string> names(stored.begin(), stored.end());
    const std::string traefik = testing::ReadFile(traefik_);
    for (const std::string& name : names) {
      EXPECT_THAT(traefik, HasSubstr("Host(`" + name + ".example.com`)")) << name;
    }
    return names;
  }

  ContainerFixture fixture_;
  TempDir work_;
  std::string db_ = work_.File("tunnelsmith.db");
  std::string traefikDir_ = work_.File("traefik");
  std::string traefik_ = traefikDir_ + "/dynamic.yml";
  std::string config_;
};

TEST_F(DeployFaultTest, TraefikFileBreakingMidRunUndoesOnlyTheFailedDeployments) {
  ASSERT_EQ(Deploy("s1", "c1").status, 0);
  const std::string afterFirst = testing::ReadFile(traefik_);

  // The file becomes a folder while the deployment waits in the container (each container
  // command sleeps 0.3 s; frpc provisioning takes several of them).
  fixture_.SetDelay(0.3);
  std::thread breaker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    fs::rename(traefik_, traefik_ + ".aside");
    fs::create_directory(traefik_);
  });
  ProcessResult unreadable = Deploy("s2", "c2");
  breaker.join();
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_THAT(unreadable.err, HasSubstr("Deployment failed: failed to update Traefik config: "));
  fs::remove(traefik_);
  fs::rename(traefik_ + ".aside", traefik_);
  EXPECT_EQ(testing::ReadFile(traefik_), afterFirst);
  EXPECT_FALSE(fixture_.Exists("c2", "/etc/systemd/system/frpc.service"));

  // The folder becomes read-only, in a mount namespace of the deployment's own, while it waits
  // in the container: the backup and the file cannot be written.
  const std::string script =
      "set -e; mount --bind \"$1\" \"$1\"; shift;"
      "(sleep 0.6; mount -o remount,bind,ro \"$0\") & \"$@\"";
  std::vector<std::string> argv = {"unshare",
                                   "--mount",
                                   "--propagation",
                                   "private",
                                   "--",
                                   "bash",
                                   "-c",
                                   script,
                                   traefikDir_,
                                   traefikDir_,
                                   testing::TunnelsmithBinary(),
                                   "--config",
                                   config_,
                                   "deploy",
                                   "s3",
                                   "-c",
                                   "c3",
                                   "-d",
                                   "s3.example.com",
                                   "-p",
                                   "8080"};
  ProcessResult readOnly = testing::RunProcess(argv, fixture_.Options());
  EXPECT_EQ(readOnly.status, 1) << readOnly.err;
  EXPECT_THAT(readOnly.err, HasSubstr("Deployment failed: failed to update Traefik config: "));
  EXPECT_EQ(testing::ReadFile(traefik_), afterFirst);
  EXPECT_FALSE(fixture_.Exists("c3", "/etc/systemd/system/frpc.service"));

  fixture_.SetDelay(0);
  ASSERT_EQ(Deploy("s4", "c4").status, 0);
  EXPECT_EQ(ConsistentServices(), (std::set<std::string>{"s1", "s4"}));
  EXPECT_EQ(Rows(db_, "SELECT action || ':' || status FROM logs ORDER BY id"),
            (std::vector<std::string>{"deploy:success", "deploy:success"}));
}

TEST_F(DeployFaultTest, DatabaseLockedLongerThanTheBusyTimeOutFailsClearlyAndWritesNothing) {
  // Another process takes the write lock and keeps it for 8 s, longer than the 5 s busy
  // time-out; readers may still read.
  std::thread holder([&] {
    testing::RunProcess({"sqlite3", db_},
                        {.cwd = "",
                         .env = {},
                         .unset = {},
                         .stdin_text = "BEGIN IMMEDIATE;\n.shell sleep 8\nCOMMIT;\n"});
  });
  // Wait until the lock is held.
  sqlite3* probe = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &probe), SQLITE_OK);
  for (int i = 0; i < 200; ++i) {
    if (sqlite3_exec(probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY) break;
    sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sqlite3_close(probe);

  ProcessResult locked = Deploy("s1", "c1");
  EXPECT_EQ(locked.status, 1);
  EXPECT_THAT(locked.err,
              HasSubstr("Deployment failed: failed to allocate port: database is locked"));
  holder.join();

  EXPECT_EQ(testing::ReadFile(traefik_), kEmptyTraefik);
  EXPECT_TRUE(fixture_.SystemctlCalls("c1").empty());
  EXPECT_EQ(ConsistentServices(), std::set<std::string>{});
  EXPECT_EQ(Rows(db_, "SELECT count(*) FROM logs"), std::vector<std::string>{"0"});
  ASSERT_EQ(Deploy("s1", "c1").status, 0);
  EXPECT_EQ(ConsistentServices(), std::set<std::string>{"s1"});
}

}  // namespace
}  // namespace tunnelsmith
