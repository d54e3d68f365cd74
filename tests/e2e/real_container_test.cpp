// deploy and delete against real containers: Debian 12 with systemd as PID 1 (the rig of
// tests/support/container_rig.h), the real executor in the built binary, the real download,
// unpacking, unit file and systemctl sequence. An application inside the container answers on its
// local port; the stand-in frpc relays the public port to it while systemd runs frpc, so a public
// port that answers means the whole chain works.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/container_rig.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

using testing::ContainerRig;
using ::testing::HasSubstr;
using testing::PortAnswer;
using testing::ProcessResult;
using testing::StripLogTimes;
using testing::TempDir;
using testing::WaitForAnswer;

// The unpacked release, and any archive left behind.
constexpr const char* kInstalled =
    "ls /opt/frp/frp_0.52.0_linux_amd64/frpc && find /opt/frp -name '*.tar.gz*'";
// What systemd says of the frpc unit, and whether anything would start it at boot.
constexpr const char* kFrpcState =
    "systemctl is-enabled frpc 2>&1; systemctl is-active frpc; "
    "ls /etc/systemd/system/frpc.service /etc/systemd/system/multi-user.target.wants/frpc.service "
    "2>&1";

class RealContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = ContainerRig::Unsupported(); !why.empty()) {
      if (ContainerRig::Required()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    rig_.emplace();
    pool_ = testing::FreePortRange(3);
    WriteConfig("");
    ProcessResult init = Run({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
  }

  // The configuration, with `extra` lines at its end.
  void WriteConfig(const std::string& extra) {
    config_ =
        work_.Write("tunnelsmith.yaml",
                    "database:\n  path: " + work_.File("tunnelsmith.db") +
                        "\nport_pool:\n  start: " + std::to_string(pool_) +
                        "\n  end: " + std::to_string(pool_ + 2) +
                        "\nfrp:\n  server_addr: 127.0.0.1\n  server_port: 7000\n  token: s3cret\n"
                        "  download_base: " +
                        rig_->DownloadBase() + "\ntraefik:\n  config_path: " + traefik_ +
                        "\n  host_ip: 127.0.0.1\n" + extra);
  }

  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", config_});
    testing::ProcessOptions options = rig_->Options();
    options.cwd = work_.path();
    return testing::RunTunnelsmith(args, options);
  }
  // Deploys `name` into `container`, forwarding to `localPort` there; must succeed.
  void Deploy(const std::string& name, const std::string& container, uint16_t localPort) {
    ProcessResult deploy = Run({"deploy", name, "-c", container, "-d", name + ".example.com", "-p",
                                std::to_string(localPort)});
    ASSERT_EQ(deploy.status, 0) << deploy.err;
  }
  void Delete(const std::string& name) {
    ProcessResult deleted = Run({"delete", name});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_THAT(deleted.err, ::testing::Not(HasSubstr("Warning")));
  }
  // What `command` prints inside `container`, both outputs.
  std::string Inside(const std::string& container, const std::string& command) {
    ProcessResult result = rig_->Exec(container, command);
    return result.out + result.err;
  }

  TempDir work_;
  std::string traefik_ = work_.Write("traefik.yml", "");
  std::string config_;
  std::optional<ContainerRig> rig_;
  uint16_t pool_ = 0;  // the first public port; the pool has three
};

TEST_F(RealContainerTest, DeployTwoServicesIntoAFreshContainerAndDeleteThem) {
  rig_->Boot("box");
  const uint16_t webLocal = testing::FreePort();
  const uint16_t apiLocal = testing::FreePort();
  rig_->StartApp("box", "web", webLocal, "web answers");
  rig_->StartApp("box", "api", apiLocal, "api answers");
  EXPECT_EQ(
      Inside("box", kInstalled),
      "ls: cannot access '/opt/frp/frp_0.52.0_linux_amd64/frpc': No such file or directory\n");

  // Download, unpacking, unit, systemd: frpc runs and the public port reaches the application.
  Deploy("web", "box", webLocal);
  EXPECT_EQ(rig_->Downloads(), 1);
  EXPECT_EQ(Inside("box", kInstalled), "/opt/frp/frp_0.52.0_linux_amd64/frpc\n");
  EXPECT_EQ(Inside("box", kFrpcState),
            "enabled\nactive\n/etc/systemd/system/frpc.service\n"
            "/etc/systemd/system/multi-user.target.wants/frpc.service\n");
  EXPECT_EQ(WaitForAnswer(pool_, "web answers"), "web answers");

  // A second service in the same container: no second download, both answer.
  Deploy("api", "box", apiLocal);
  EXPECT_EQ(rig_->Downloads(), 1);
  EXPECT_EQ(WaitForAnswer(pool_ + 1, "api answers"), "api answers");
  EXPECT_EQ(WaitForAnswer(pool_, "web answers"), "web answers");

  // Deleting one leaves the other answering.
  Delete("web");
  EXPECT_EQ(WaitForAnswer(pool_ + 1, "api answers"), "api answers");
  EXPECT_EQ(PortAnswer(pool_), "");

  // Deleting the last one stops and disables frpc and removes its unit: the port closes.
  Delete("api");
  EXPECT_EQ(Inside("box", kFrpcState),
            "Failed to get unit file state for frpc.service: No such file or directory\n"
            "inactive\n"
            "ls: cannot access '/etc/systemd/system/frpc.service': No such file or directory\n"
            "ls: cannot access '/etc/systemd/system/multi-user.target.wants/frpc.service': No such "
            "file or directory\n");
  EXPECT_EQ(PortAnswer(pool_ + 1), "");
  // The installation stays for the next deployment.
  EXPECT_EQ(Inside("box", kInstalled), "/opt/frp/frp_0.52.0_linux_amd64/frpc\n");
}

TEST_F(RealContainerTest, DeploymentFailingAtTheTraefikStepLeavesTheContainerAsItWas) {
  rig_->Boot("box");
  const uint16_t webLocal = testing::FreePort();
  rig_->StartApp("box", "web", webLocal, "web answers");
  Deploy("web", "box", webLocal);
  ASSERT_EQ(WaitForAnswer(pool_, "web answers"), "web answers");
  const std::string snapshot =
      std::string(kFrpcState) + "; cat /opt/frp/frp_0.52.0_linux_amd64/frpc.ini";
  const std::string before = Inside("box", snapshot);

  std::filesystem::remove(traefik_);
  ProcessResult failed = Run({"deploy", "api", "-c", "box", "-d", "api.example.com", "-p",
                              std::to_string(testing::FreePort())});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(StripLogTimes(failed.err),
              HasSubstr("Deployment failed: failed to update Traefik config: failed to read "
                        "config: open " +
                        traefik_ + ": no such file or directory\n"));

  EXPECT_EQ(Inside("box", snapshot), before);
  EXPECT_EQ(WaitForAnswer(pool_, "web answers"), "web answers");
  EXPECT_EQ(PortAnswer(pool_ + 1), "");
}

TEST_F(RealContainerTest, FrpcComesBackWhenTheContainerRestarts) {
  rig_->Boot("box");
  const uint16_t webLocal = testing::FreePort();
  rig_->StartApp("box", "web", webLocal, "web answers");
  // With the check on, the public port is open by the time the deployment reports success.
  WriteConfig("deploy:\n  verify: true\n");
  Deploy("web", "box", webLocal);
  EXPECT_EQ(PortAnswer(pool_), "web answers");

  rig_->Stop("box");
  EXPECT_EQ(PortAnswer(pool_), "");
  rig_->Boot("box");
  // Nothing but systemd starts it: the unit is enabled.
  EXPECT_EQ(WaitForAnswer(pool_, "web answers"), "web answers");
  EXPECT_EQ(Inside("box", "systemctl is-active frpc"), "active\n");
}

// The stand-in client itself: what reaches the product must look like incus.
TEST_F(RealContainerTest, StandInIncusEntersRunningContainersOnly) {
  rig_->Boot("box");
  const std::string incus = testing::TestsDir() + "/fixtures/rig/bin/incus";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> running = {
      {{"exec", "box", "--", "bash", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n", "err\n"},
      {{"exec", "box", "--", "bash", "-c", "cat /proc/1/comm; pwd; hostname"},
       0,
       "systemd\n/root\nbox\n",
       ""},
      {{"exec", "ghost", "--", "bash", "-c", "true"},
       1,
       "",
       "Error: Failed to fetch instance \"ghost\" in project \"default\": Instance not found\n"},
      {{"list", "--format", "csv", "--columns", "n"}, 0, "box\n", ""},
  };
  const std::vector<Case> stopped = {
      {{"exec", "box", "--", "bash", "-c", "true"}, 1, "", "Error: Instance is not running\n"},
      {{"list", "--format", "csv", "--columns", "n"}, 0, "box\n", ""},
  };
  auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::vector<std::string> argv = {incus};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      SCOPED_TRACE(::testing::PrintToString(argv));
      ProcessResult result = testing::RunProcess(argv, rig_->Options());
      EXPECT_EQ(result.status, c.status);
      EXPECT_EQ(result.out, c.out);
      EXPECT_EQ(result.err, c.err);
    }
  };
  check(running);
  rig_->Stop("box");
  check(stopped);
}

}  // namespace
}  // namespace tunnelsmith
