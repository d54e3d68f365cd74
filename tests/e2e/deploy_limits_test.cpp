// Time limits and the check of the public port, as operators meet them: the built executable with
// a configuration file, a real SQLite file and Traefik file, stand-in Incus containers, and a port
// of this host standing in for the frp server's public port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/db/db_testing.h"
#include "tests/support/container_fixture.h"
#include "tests/support/held_port.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

using testing::ContainerFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kUnit;
using testing::ProcessResult;
using testing::ReadFile;
using testing::Sql;
using testing::StripLogTimes;
using testing::TempDir;

class DeployLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ContainerFixture::Supported()) GTEST_SKIP() << "needs root and unshare --mount";
  }

  // Writes the configuration, pool [start, end] and `extra` settings, and fills the pool.
  void Configure(int64_t start, int64_t end, const std::string& extra) {
    work_.Write("tunnelsmith.yaml",
                "database:\n  path: " + db_ + "\nport_pool:\n  start: " + std::to_string(start) +
                    "\n  end: " + std::to_string(end) +
                    "\nfrp:\n  server_addr: 10.0.0.1\n  server_port: 7000\n  token: s3cret\n"
                    "traefik:\n  config_path: " +
                    traefik_ + "\n  host_ip: 127.0.0.1\n" + extra);
    ProcessResult init = Run({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
  }

  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", work_.File("tunnelsmith.yaml")});
    testing::ProcessOptions options = fixture_.Options();
    options.cwd = work_.path();
    return testing::RunTunnelsmith(args, options);
  }
  // The fatal log line of a command that must fail, without its final line feed.
  std::string Fail(const std::vector<std::string>& args) {
    ProcessResult result = Run(args);
    EXPECT_EQ(result.status, 1) << result.out;
    const std::string err = StripLogTimes(result.err);
    static const std::regex kFatal("(?:^|\n)((?:Deployment failed|Invalid setting)[\\s\\S]*)\n$");
    std::smatch m;
    return std::regex_search(err, m, kFatal) ? m[1].str() : err;
  }
  ProcessResult DeployWeb() {
    return Run({"deploy", "web", "-c", "box", "-d", "web.example.com", "-p", "8080"});
  }

  // Ports in use and stored services: both empty after an undone deployment.
  std::vector<std::string> State() {
    std::vector<std::string> rows =
        Sql(db_, "SELECT port || ' ' || status FROM ports WHERE status != 'free'");
    for (const std::string& name : Sql(db_, "SELECT name FROM services")) {
      rows.push_back("service " + name);
    }
    return rows;
  }

  ContainerFixture fixture_{{"box"}};
  TempDir work_;
  std::string db_ = work_.File("tunnelsmith.db");
  std::string traefik_ = work_.Write("traefik.yml", "");
};

TEST_F(DeployLimitsTest, ACommandPastItsTimeLimitFailsTheStepAndIsUndone) {
  // Only the limit under test is short, so that a loaded machine never trips the other one.
  struct Case {
    std::string name;
    std::string limits;
    std::function<void()> arrange;
    std::string fatal;
  };
  const std::string prefix = "Deployment failed: failed to deploy FRP Client: ";
  const std::string timedOut =
      "failed to execute command in container box: timed out after 1 s\nOutput: ";
  const Case cases[] = {
      {"stuck container", "incus:\n  timeout: 1\n", [&] { fixture_.SetDelay(30); },
       prefix + "failed to check FRP installation: " + timedOut},
      {"blackholed download mirror", "incus:\n  timeout: 60\n  download_timeout: 1\n",
       [&] {
         fixture_.SetDelay(0);
         fixture_.HangDownloads();
       },
       prefix + "failed to install FRP: " + timedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(20000, 20004, c.limits);
    c.arrange();
    EXPECT_EQ(Fail({"deploy", "web", "-c", "box", "-d", "web.example.com", "-p", "8080"}), c.fatal);
    EXPECT_THAT(State(), IsEmpty());
    EXPECT_EQ(ReadFile(traefik_), "");
  }
  EXPECT_FALSE(fixture_.Exists("box", "/opt/frp/frp_0.52.0_linux_amd64"));

  fixture_.HangDownloads(false);
  Configure(20000, 20004, "incus:\n  timeout: 60\n");
  ProcessResult deployed = DeployWeb();
  ASSERT_EQ(deployed.status, 0) << deployed.err;
  EXPECT_THAT(State(), ElementsAre("20000 used", "service web"));
}

TEST_F(DeployLimitsTest, AVerifiedDeploymentNeedsThePublicPortToAcceptConnections) {
  testing::HeldPort publicPort;
  Configure(publicPort.number(), publicPort.number(),
            "deploy:\n  verify: true\n  verify_timeout: 1\n");
  // What frpc logs when the frp server turns it away (without the time in front of each line,
  // which the test's reading of the fatal line would take for the log's own); frp's folder
  // keeps it.
  std::filesystem::create_directories(fixture_.HostPath("box", "/opt/frp/frp_0.52.0_linux_amd64"));
  std::ofstream(fixture_.HostPath("box", "/opt/frp/frp_0.52.0_linux_amd64/frpc.log"))
      << "[I] [root.go:220] start frpc service for config file [frpc.ini]\n"
         "[W] [service.go:133] login to server failed: token in login doesn't match token from "
         "configuration\n";

  const std::string port = std::to_string(publicPort.number());
  EXPECT_EQ(Fail({"deploy", "web", "-c", "box", "-d", "web.example.com", "-p", "8080"}),
            "Deployment failed: failed to deploy FRP Client: failed to verify service: public "
            "port 127.0.0.1:" +
                port + " accepted no connection within 1 s (connect 127.0.0.1:" + port +
                ": connection refused)\n"
                "frpc state: active\n"
                "frpc log (last 20 lines of /opt/frp/frp_0.52.0_linux_amd64/frpc.log):\n"
                "[I] [root.go:220] start frpc service for config file [frpc.ini]\n"
                "[W] [service.go:133] login to server failed: token in login doesn't match "
                "token from configuration");
  // Undone: the port is back in the pool and frpc no longer runs for it.
  EXPECT_THAT(State(), IsEmpty());
  EXPECT_EQ(ReadFile(traefik_), "");
  EXPECT_FALSE(fixture_.Exists("box", kUnit));
  EXPECT_THAT(fixture_.SystemctlCalls("box"),
              ElementsAre("daemon-reload", "enable frpc", "restart frpc", "is-active frpc",
                          "stop frpc", "disable frpc"));

  publicPort.Listen();
  ProcessResult deployed = DeployWeb();
  ASSERT_EQ(deployed.status, 0) << deployed.err;
  EXPECT_THAT(State(), ElementsAre(port + " used", "service web"));
  EXPECT_TRUE(fixture_.Exists("box", kUnit));
}

TEST_F(DeployLimitsTest, BadLimitsAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::string settings;
    std::string fatal;
  };
  const std::string range = "want a whole number of seconds from 1 to 1000000000";
  const Case cases[] = {
      {"incus:\n  timeout: 0\n", "Invalid setting incus.timeout \"0\": " + range},
      {"incus:\n  download_timeout: -5\n",
       "Invalid setting incus.download_timeout \"-5\": " + range},
      {"deploy:\n  verify_timeout: 1.5\n",
       "Invalid setting deploy.verify_timeout \"1.5\": " + range},
      {"incus:\n  timeout: 2 minutes\n", "Invalid setting incus.timeout \"2 minutes\": " + range},
      {"deploy:\n  verify: sometimes\n",
       "Invalid setting deploy.verify \"sometimes\": want true or false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Configure(20000, 20004, c.settings);
    EXPECT_EQ(Fail({"deploy", "web", "-c", "box", "-d", "web.example.com", "-p", "8080"}), c.fatal);
  }
  EXPECT_THAT(State(), IsEmpty());
  EXPECT_THAT(fixture_.SystemctlCalls("box"), IsEmpty());
}

}  // namespace
}  // namespace tunnelsmith
