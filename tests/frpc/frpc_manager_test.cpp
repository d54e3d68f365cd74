#include "internal/frpc/frpc_manager.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/container_fixture.h"
#include "tests/support/fake_executor.h"
#include "tests/support/held_port.h"

namespace tunnelsmith::frpc {
namespace {

using testing::ContainerFixture;
using testing::FakeExecutor;

// Joins lines, each followed by a line feed.
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

const std::string kInstalledTest =
    "/opt/frp/frp_0.52.0_linux_amd64/frpc --version 2>/dev/null | grep -qwF 0.52.0 && "
    "echo 'installed' || echo 'not_installed'";

std::string InstallScript(const std::string& url) {
  return Lines(
      {"", "set -e", "mkdir -p /opt/frp", "exec 9< /opt/frp",
       "flock 9", "rm -rf /opt/frp/install.*",
       "tmp=$(mktemp -d /opt/frp/install.XXXXXX)", "trap 'rm -rf \"$tmp\"' EXIT",
       "wget -q -O \"$tmp/frp_0.52.0_linux_amd64.tar.gz\" " + url + " & wait $!",
       "tar -tzf \"$tmp/frp_0.52.0_linux_amd64.tar.gz\" > /dev/null",
       "tar -xzf \"$tmp/frp_0.52.0_linux_amd64.tar.gz\" -C \"$tmp\"",
       "\"$tmp/frp_0.52.0_linux_amd64/frpc\" --version | grep -qwF 0.52.0 || { echo \"frpc "
       "of the archive is not version 0.52.0\" >&2; exit 1; }",
       "mkdir -p /opt/frp/frp_0.52.0_linux_amd64",
       "mv -f \"$tmp\"/frp_0.52.0_linux_amd64/* /opt/frp/frp_0.52.0_linux_amd64/",
       "echo \"FRP installed successfully\""});
}

const std::string kDefaultUrl =
    "https://github.com/fatedier/frp/releases/download/v0.52.0/frp_0.52.0_linux_amd64.tar.gz";

const std::string kUnit = Lines({
    "[Unit]",
    "Description=FRP Client",
    "After=network.target",
    "",
    "[Service]",
    "Type=simple",
    "User=root",
    "WorkingDirectory=/opt/frp/frp_0.52.0_linux_amd64",
    "ExecStart=/opt/frp/frp_0.52.0_linux_amd64/frpc -c /opt/frp/frp_0.52.0_linux_amd64/frpc.ini",
    "Restart=on-failure",
    "RestartSec=5s",
    "",
    "[Install]",
    "WantedBy=multi-user.target",
});

const std::string kStart =
    "systemctl daemon-reload && systemctl enable frpc && systemctl restart frpc";
const std::string kRemove =
    "systemctl stop frpc && systemctl disable frpc && rm -f /etc/systemd/system/frpc.service";

// frpc.ini for server 10.0.0.1:7000 with token s3cret and one service.
std::string WebIni(const std::string& name = "web", int local = 8080, int remote = 20001) {
  return Lines({"[common]", "server_addr = 10.0.0.1", "server_port = 7000", "token = s3cret",
                "log_file = ./frpc.log", "log_level = info", "", "[" + name + "]", "type = tcp",
                "local_ip = 127.0.0.1", "local_port = " + std::to_string(local),
                "remote_port = " + std::to_string(remote)});
}

std::string WriteConfigCommand(const std::string& ini) {
  return Lines({"set -e", "tmp=$(mktemp /opt/frp/frp_0.52.0_linux_amd64/frpc.ini.XXXXXX)",
                "trap 'rm -f \"$tmp\"' EXIT", "cat > \"$tmp\" << 'EOF'"}) +
         ini + "\nEOF\nmv -f -T \"$tmp\" /opt/frp/frp_0.52.0_linux_amd64/frpc.ini";
}

// "success", or the error's text (which a failed assertion then shows).
std::string Outcome(const base::Status& s) { return s ? "success" : s.error().message(); }

const FRPCConfig kWeb{"box", "web", 8080, 20001, "web.example.com"};

class FRPCManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<FRPCManager> Manager(std::string downloadBase = "") {
    return NewFRPCManager(executor_, "10.0.0.1", 7000, "s3cret", std::move(downloadBase));
  }

  std::shared_ptr<FakeExecutor> executor_ = std::make_shared<FakeExecutor>();
};

TEST_F(FRPCManagerTest, FirstDeployInstallsWritesAndStarts) {
  executor_->Reply("not_installed\n");
  ASSERT_TRUE(Manager()->Deploy(kWeb));
  std::vector<std::string> expected = {
      kInstalledTest, InstallScript(kDefaultUrl), WriteConfigCommand(WebIni()),
      "cat > /etc/systemd/system/frpc.service << 'EOF'\n" + kUnit + "\nEOF", kStart};
  EXPECT_EQ(executor_->commands(), expected);
  for (const auto& call : executor_->calls()) {
    EXPECT_EQ(call.container, "box");
    // Only the installation downloads, so only it may take the longer time limit.
    EXPECT_EQ(call.download, call.command == expected[1]) << call.command;
  }
}

TEST_F(FRPCManagerTest, OnlyTheExactWordNotInstalledInstalls) {
  struct Case {
    std::string output;
    bool installs;
  };
  for (const Case& c : std::vector<Case>{{"installed\n", false},
                                         {"not_installed", true},
                                         {"not_installed\n", true},
                                         {" \t not_installed \r\n", true},
                                         {"NOT_INSTALLED\n", false},
                                         {"warning: low disk\nnot_installed\n", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.output);
    executor_ = std::make_shared<FakeExecutor>();
    executor_->Reply(c.output);
    ASSERT_TRUE(Manager()->Deploy(kWeb));
    std::vector<std::string> commands = executor_->commands();
    ASSERT_EQ(commands.size(), c.installs ? 5u : 4u);
    EXPECT_EQ(commands[1] == InstallScript(kDefaultUrl), c.installs);
  }
}

TEST_F(FRPCManagerTest, EachFailingStepGivesItsWrapperAndStops) {
  const std::string cause =
      "failed to execute command in container box: exit status 1\nOutput: boom\n";
  const std::vector<std::string> wrappers = {
      "failed to check FRP installation: ", "failed to install FRP: ", "failed to write config: ",
      "failed to create systemd service: ", "failed to start service: "};
  for (size_t failing = 0; failing < wrappers.size(); ++failing) {
    SCOPED_TRACE(wrappers[failing]);
    executor_ = std::make_shared<FakeExecutor>();
    for (size_t i = 0; i < failing; ++i) executor_->Reply(i == 0 ? "not_installed" : "");
    executor_->ReplyFailure("box", 1, "boom\n");
    base::Status s = Manager()->Deploy(kWeb);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), wrappers[failing] + cause);
    EXPECT_EQ(executor_->calls().size(), failing + 1);
  }
}

TEST_F(FRPCManagerTest, GenerateConfigFillsTheTemplate) {
  EXPECT_EQ(Manager()->generateConfig({&kWeb, 1}), WebIni());

  FRPCConfig otherDomain = kWeb;
  otherDomain.Domain = "elsewhere.example.org";
  EXPECT_EQ(Manager()->generateConfig({&otherDomain, 1}), WebIni());

  auto bare = NewFRPCManager(executor_, "", 7000, "", "");
  EXPECT_EQ(bare->generateConfig({&kWeb, 1}),
            Lines({"[common]", "server_addr = ", "server_port = 7000", "token = ",
                   "log_file = ./frpc.log", "log_level = info", "", "[web]", "type = tcp",
                   "local_ip = 127.0.0.1", "local_port = 8080", "remote_port = 20001"}));
}

TEST_F(FRPCManagerTest, SeveralServicesShareCommonOnce) {
  const std::vector<FRPCConfig> services = {kWeb, {"box", "api", 9000, 20002, "api.example.com"}};
  std::string expected = WebIni() + Lines({"", "[api]", "type = tcp", "local_ip = 127.0.0.1",
                                           "local_port = 9000", "remote_port = 20002"});
  EXPECT_EQ(Manager()->generateConfig(services), expected);

  executor_->Reply("installed");
  ASSERT_TRUE(Manager()->Deploy(services));
  EXPECT_EQ(executor_->commands()[1], WriteConfigCommand(expected));
}

// With the port guard on, each proxy section ends with its proof: HMAC-SHA256 under the key of
// "NAME\nPORT\nCONTAINER\nCREATED", CREATED the record's time in microseconds (the values below
// are openssl's: printf 'web\n20001\nbox\n1700000000123456' | openssl dgst -sha256 -hmac
// guard-key). Without a key nothing is written at all.
TEST_F(FRPCManagerTest, PortGuardEndsEachProxyWithItsProof) {
  const base::Time created = base::Time::FromUnix(1'700'000'000, 123'456'789);
  FRPCConfig web = kWeb;
  web.CreatedAt = created;
  const std::vector<FRPCConfig> services = {
      web, {"box", "api", 9000, 20002, "api.example.com", created}};
  auto guarded = NewFRPCManager(executor_, "10.0.0.1", 7000, "s3cret", "", {}, "guard-key");
  const std::string expected =
      WebIni() + Lines({"meta_tunnelsmith_proof = "
                        "09046fd42973afbe88957a229c50afd369619d6eb5598a2a34d1f9e820887f77",
                        "", "[api]", "type = tcp", "local_ip = 127.0.0.1", "local_port = 9000",
                        "remote_port = 20002",
                        "meta_tunnelsmith_proof = "
                        "de08c7b2f05228f01e723dd6d66b30a93a28f5958520d33a9c5ee20a6ca7f107"});
  EXPECT_EQ(guarded->generateConfig(services), expected);
  executor_->Reply("installed");
  ASSERT_TRUE(guarded->Deploy(services));
  EXPECT_EQ(executor_->commands()[1], WriteConfigCommand(expected));

  executor_ = std::make_shared<FakeExecutor>();
  auto keyless = NewFRPCManager(executor_, "10.0.0.1", 7000, "s3cret", "", {}, "");
  EXPECT_EQ(Outcome(keyless->Deploy(kWeb)), "frp.port_guard is on but frp.guard_key is empty");
  EXPECT_TRUE(executor_->calls().empty());
}

TEST_F(FRPCManagerTest, RefusesServiceListsItCannotWriteAsOneContainer) {
  std::vector<FRPCConfig> none;
  base::Status s = Manager()->Deploy(none);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no services to forward");

  std::vector<FRPCConfig> mixed = {kWeb, {"other", "api", 9000, 20002, "api.example.com"}};
  s = Manager()->Deploy(mixed);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "services of different containers given: box and other");
  EXPECT_TRUE(executor_->calls().empty());
}

TEST_F(FRPCManagerTest, ATextThatWouldEndTheHereDocumentIsNotRun) {
  FRPCConfig injected = kWeb;
  injected.ServiceName = "web]\nEOF\ntouch /pwned\ncat << 'EOF'\n[x";
  executor_->Reply("installed");
  base::Status s = Manager()->Deploy(injected);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to write config: frpc.ini text holds a line \"EOF\", which would end its "
            "here-document");
  EXPECT_EQ(executor_->commands(), std::vector<std::string>{kInstalledTest});
}

TEST_F(FRPCManagerTest, DownloadBaseComesFromTheSetting) {
  struct Case {
    std::string base;
    std::string wgetArgument;
  };
  for (const Case& c : std::vector<Case>{
           {"", kDefaultUrl},
           {"http://mirror.local/frp",
            "http://mirror.local/frp/v0.52.0/frp_0.52.0_linux_amd64.tar.gz"},
           {"http://mirror.local/frp/",
            "http://mirror.local/frp/v0.52.0/frp_0.52.0_linux_amd64.tar.gz"},
           {"http://m.local/a b;$(x)'",
            "'http://m.local/a b;$(x)'\\''/v0.52.0/frp_0.52.0_linux_amd64.tar.gz'"},
       }) {
    SCOPED_TRACE(c.base);
    executor_ = std::make_shared<FakeExecutor>();
    executor_->Reply("not_installed");
    ASSERT_TRUE(Manager(c.base)->Deploy(kWeb));
    EXPECT_EQ(executor_->commands().at(1), InstallScript(c.wgetArgument));
  }
}

TEST_F(FRPCManagerTest, RemoveReturnsTheExecutorErrorUnchanged) {
  ASSERT_TRUE(Manager()->Remove("box"));
  executor_->ReplyFailure("box", 5, "Failed to stop frpc.service\n");
  base::Status s = Manager()->Remove("box");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to execute command in container box: exit status 5\nOutput: Failed to stop "
            "frpc.service\n");
  EXPECT_EQ(executor_->commands(), (std::vector<std::string>{kRemove, kRemove}));
}

TEST_F(FRPCManagerTest, VerifyWaitsForThePublicPortAndReportsFrpcWhenItStaysClosed) {
  testing::HeldPort port;
  const FRPCConfig service{"box", "web", 8080, port.number(), "web.example.com"};
  auto verifying =
      NewFRPCManager(executor_, "10.0.0.1", 7000, "s3cret", "",
                     {.enabled = true, .hostIP = "127.0.0.1", .timeout = std::chrono::seconds(1)});

  // Off, nothing is checked, open or not.
  EXPECT_EQ(Outcome(Manager()->Verify(service)), "success");

  executor_->Reply("activating\n");
  executor_->Reply(
      "2023/10/13 10:00:00 [W] [service.go:133] login to server failed: i/o timeout\n");
  EXPECT_EQ(Outcome(verifying->Verify(service)),
            fmt::format("failed to verify service: public port 127.0.0.1:{0} accepted no "
                        "connection within 1 s (connect 127.0.0.1:{0}: connection refused)\n"
                        "frpc state: activating\n"
                        "frpc log (last 20 lines of /opt/frp/frp_0.52.0_linux_amd64/frpc.log):\n"
                        "2023/10/13 10:00:00 [W] [service.go:133] login to server failed: i/o "
                        "timeout",
                        port.number()));
  EXPECT_EQ(executor_->commands(),
            (std::vector<std::string>{
                "systemctl is-active frpc || true",
                "tail -n 20 /opt/frp/frp_0.52.0_linux_amd64/frpc.log 2>&1 || true"}));

  port.Listen();
  EXPECT_EQ(Outcome(verifying->Verify(service)), "success");
  EXPECT_EQ(executor_->calls().size(), 2u);
}

// Provisioning for real: the real executor and the fake incus of the container fixture.
class FRPCProvisioningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ContainerFixture::Supported()) GTEST_SKIP() << "needs root and unshare --mount";
    fixture_.Activate();
  }

  std::unique_ptr<FRPCManager> manager_ =
      NewFRPCManager(incus::NewExecutor(), "10.0.0.1", 7000, "s3cret", "");
  ContainerFixture fixture_{{"box"}};
};

constexpr const char* kIni = "/opt/frp/frp_0.52.0_linux_amd64/frpc.ini";
constexpr const char* kUnitFile = "/etc/systemd/system/frpc.service";
constexpr const char* kRelease = "/opt/frp/frp_0.52.0_linux_amd64";
constexpr const char* kFrpc = "/opt/frp/frp_0.52.0_linux_amd64/frpc";

// The names in folder `insidePath` of the container, sorted: no temporary file may stay behind.
std::vector<std::string> Entries(const ContainerFixture& fixture, const std::string& insidePath) {
  std::vector<std::string> names;
  for (const auto& entry :
       std::filesystem::directory_iterator(fixture.HostPath("box", insidePath))) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

TEST_F(FRPCProvisioningTest, FirstDeployInstallsInTheContainer) {
  ASSERT_EQ(Outcome(manager_->Deploy(kWeb)), "success");
  EXPECT_EQ(fixture_.Downloads("box"), std::vector<std::string>{kDefaultUrl});
  EXPECT_TRUE(fixture_.Exists("box", "/opt/frp/frp_0.52.0_linux_amd64/frpc"));
  EXPECT_FALSE(fixture_.Exists("box", "/opt/frp/frp_0.52.0_linux_amd64.tar.gz"));
  EXPECT_FALSE(std::filesystem::exists("/opt/frp/frp_0.52.0_linux_amd64/frpc.ini"));
  EXPECT_EQ(fixture_.ReadFile("box", kIni), WebIni() + "\n");
  EXPECT_EQ(fixture_.Mode("box", kIni), 0600);
  EXPECT_EQ(Entries(fixture_, "/opt/frp"), std::vector<std::string>{"frp_0.52.0_linux_amd64"});
  EXPECT_EQ(Entries(fixture_, kRelease), (std::vector<std::string>{"frpc", "frpc.ini"}));
  EXPECT_EQ(fixture_.ReadFile("box", kUnitFile), kUnit + "\n");
  EXPECT_EQ(fixture_.SystemctlCalls("box"),
            (std::vector<std::string>{"daemon-reload", "enable frpc", "restart frpc"}));
}

TEST_F(FRPCProvisioningTest, SecondDeploySkipsInstallationAndReplacesTheConfig) {
  ASSERT_EQ(Outcome(manager_->Deploy(kWeb)), "success");
  // An older frpc.ini readable by everyone is replaced by a private one.
  std::filesystem::permissions(fixture_.HostPath("box", kIni), std::filesystem::perms(0644));
  ASSERT_EQ(Outcome(manager_->Deploy(FRPCConfig{"box", "api", 9000, 20002, "api.example.com"})),
            "success");
  EXPECT_EQ(fixture_.Downloads("box").size(), 1u);
  EXPECT_EQ(fixture_.ReadFile("box", kIni), WebIni("api", 9000, 20002) + "\n");
  EXPECT_EQ(fixture_.Mode("box", kIni), 0600);
  EXPECT_EQ(fixture_.SystemctlCalls("box").size(), 6u);
}

TEST_F(FRPCProvisioningTest, FailingStepsGiveTheirWrappers) {
  auto deployInto = [&](const std::string& container) {
    FRPCConfig config = kWeb;
    config.ContainerName = container;
    return Outcome(manager_->Deploy(config));
  };

  EXPECT_EQ(deployInto("missing"),
            "failed to check FRP installation: failed to execute command in container missing: "
            "exit status 1\nOutput: Error: Failed to fetch instance \"missing\" in project "
            "\"default\": Instance not found\n");

  ASSERT_EQ(Outcome(manager_->Deploy(kWeb)), "success");
  fixture_.AddContainer("nofrp");
  fixture_.RemoveArchive();
  EXPECT_EQ(deployInto("nofrp"),
            "failed to install FRP: failed to execute command in container nofrp: exit status "
            "8\nOutput: ");

  // A folder in frpc.ini's place makes the write fail, and the new text does not stay behind.
  std::filesystem::remove(fixture_.HostPath("box", kIni));
  std::filesystem::create_directories(fixture_.HostPath("box", std::string(kIni) + "/old"));
  EXPECT_EQ(deployInto("box"),
            "failed to write config: failed to execute command in container box: exit status 1\n"
            "Output: mv: cannot overwrite directory '/opt/frp/frp_0.52.0_linux_amd64/frpc.ini' "
            "with non-directory\n");
  EXPECT_EQ(Entries(fixture_, kRelease), (std::vector<std::string>{"frpc", "frpc.ini"}));
  std::filesystem::remove_all(fixture_.HostPath("box", kIni));

  std::filesystem::remove(fixture_.HostPath("box", kUnitFile));
  std::filesystem::create_directory(fixture_.HostPath("box", kUnitFile));
  EXPECT_EQ(deployInto("box"),
            "failed to create systemd service: failed to execute command in container box: exit "
            "status 1\nOutput: bash: line 1: /etc/systemd/system/frpc.service: Is a directory\n");
  std::filesystem::remove(fixture_.HostPath("box", kUnitFile));

  fixture_.FailSystemctl("restart", 3);
  EXPECT_EQ(deployInto("box"),
            "failed to start service: failed to execute command in container box: exit status "
            "3\nOutput: Failed to restart frpc: injected by the test\n");
}

TEST_F(FRPCProvisioningTest, ABrokenInstallationIsNeverTakenForInstalled) {
  // A download cut short: the archive is refused before anything reaches the release folder.
  fixture_.TruncateArchive();
  const std::string failed = Outcome(manager_->Deploy(kWeb));
  EXPECT_THAT(failed, ::testing::StartsWith(
                          "failed to install FRP: failed to execute command in container box: "
                          "exit status 2\nOutput: "));
  EXPECT_THAT(failed, ::testing::HasSubstr("unexpected end of file"));
  EXPECT_EQ(Entries(fixture_, "/opt/frp"), std::vector<std::string>{});

  // An frpc cut short, as an older installation or a full disk could leave it, counts as missing.
  fixture_.RestoreArchive();
  std::filesystem::create_directories(fixture_.HostPath("box", kRelease));
  std::ofstream(fixture_.HostPath("box", kFrpc)) << "#!/bin/sh\n: 'Zm9vYmFy";
  std::filesystem::permissions(fixture_.HostPath("box", kFrpc), std::filesystem::perms::owner_all);
  ASSERT_EQ(Outcome(manager_->Deploy(kWeb)), "success");
  EXPECT_EQ(fixture_.Downloads("box"), (std::vector<std::string>{kDefaultUrl, kDefaultUrl}));
  auto version = incus::NewExecutor()->ExecuteInContainer("box", std::string(kFrpc) + " --version");
  EXPECT_EQ(version.value_or(version.error().message()), "0.52.0\n");
  EXPECT_EQ(Entries(fixture_, "/opt/frp"), std::vector<std::string>{"frp_0.52.0_linux_amd64"});
}

TEST_F(FRPCProvisioningTest, ConcurrentFirstInstallsInOneContainerNeverCollide) {
  // Nothing here serialises them (the deployer's container lock would): every writer has
  // temporary files of its own.
  constexpr int kWriters = 4;
  std::vector<std::string> outcomes(kWriters);
  std::vector<std::string> inis;
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      FRPCConfig service{"box", "web" + std::to_string(i), 8080 + i, 20001 + i, "w.example.com"};
      inis.push_back(WebIni(service.ServiceName, 8080 + i, 20001 + i) + "\n");
      writers.emplace_back([&, i, service] { outcomes[i] = Outcome(manager_->Deploy(service)); });
    }
  }
  EXPECT_EQ(outcomes, std::vector<std::string>(kWriters, "success"));
  EXPECT_THAT(inis, ::testing::Contains(fixture_.ReadFile("box", kIni)));
  EXPECT_EQ(Entries(fixture_, "/opt/frp"), std::vector<std::string>{"frp_0.52.0_linux_amd64"});
  EXPECT_EQ(Entries(fixture_, kRelease), (std::vector<std::string>{"frpc", "frpc.ini"}));
}

TEST_F(FRPCProvisioningTest, RemoveDeletesTheUnitAndKeepsFrp) {
  ASSERT_EQ(Outcome(manager_->Deploy(kWeb)), "success");

  fixture_.FailSystemctl("stop", 4);
  base::Status s = manager_->Remove("box");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to execute command in container box: exit status 4\nOutput: Failed to stop "
            "frpc: injected by the test\n");
  EXPECT_TRUE(fixture_.Exists("box", kUnitFile));

  fixture_.FailSystemctl("");
  ASSERT_EQ(Outcome(manager_->Remove("box")), "success");
  EXPECT_FALSE(fixture_.Exists("box", kUnitFile));
  EXPECT_TRUE(fixture_.Exists("box", kIni));
  EXPECT_TRUE(fixture_.Exists("box", "/opt/frp/frp_0.52.0_linux_amd64/frpc"));
  std::vector<std::string> calls = fixture_.SystemctlCalls("box");
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"stop frpc", "stop frpc", "disable frpc"}));
}

// One command reads what each step of a deployment and of a removal leaves behind.
TEST_F(FRPCProvisioningTest, InspectReadsWhatDeploymentsAndRemovalsLeave) {
  auto inspect = [&] {
    base::Result<FRPCInspection> read = manager_->Inspect("box");
    EXPECT_TRUE(read) << read.error().message();
    return read.value_or(FRPCInspection{});
  };
  FRPCInspection empty = inspect();
  EXPECT_FALSE(empty.Installed);
  EXPECT_FALSE(empty.UnitInstalled);
  EXPECT_EQ(empty.State, "inactive");
  EXPECT_EQ(empty.Config, std::nullopt);

  ASSERT_EQ(Outcome(manager_->Deploy(kWeb)), "success");
  FRPCInspection deployed = inspect();
  EXPECT_TRUE(deployed.Installed);
  EXPECT_TRUE(deployed.UnitInstalled);
  EXPECT_EQ(deployed.State, "active");
  EXPECT_EQ(deployed.Config, WebIni() + "\n");

  ASSERT_EQ(Outcome(manager_->Remove("box")), "success");
  FRPCInspection removed = inspect();
  EXPECT_TRUE(removed.Installed);
  EXPECT_FALSE(removed.UnitInstalled);
  EXPECT_EQ(removed.State, "inactive");
  EXPECT_EQ(removed.Config, WebIni() + "\n");

  ASSERT_EQ(Outcome(manager_->Restart("box")), "success");
  EXPECT_EQ(inspect().State, "active");
  EXPECT_FALSE(manager_->Inspect("missing"));
}

}  // namespace
}  // namespace tunnelsmith::frpc
