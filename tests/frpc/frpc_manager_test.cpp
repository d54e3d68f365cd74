#include "internal/frpc/frpc_manager.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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
      {"", "set -e", "mkdir -p /opt/frp", "exec 9< /opt/frp", "flock 9",
       "rm -rf /opt/frp/install.*", "tmp=$(mktemp -d /opt/frp/install.XXXXXX)",
       "trap 'rm -rf \"$tmp\"' EXIT",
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

// The unit, marked with the owning database's id when there is one.
std::string Unit(const std::string& owner = "") {
  return Lines({
             "[Unit]",
             "Description=FRP Client",
             "Wants=network-online.target",
             "After=network-online.target",
             "StartLimitIntervalSec=0",
         }) +
         (owner.empty() ? "" : "X-Tunnelsmith-Database=" + owner + "\n") +
         Lines({
             "",
             "[Service]",
             "Type=simple",
             "User=root",
             "WorkingDirectory=/opt/frp/frp_0.52.0_linux_amd64",
             "ExecStart=/opt/frp/frp_0.52.0_linux_amd64/frpc -c "
             "/opt/frp/frp_0.52.0_linux_amd64/frpc.ini",
             "Restart=always",
             "RestartSec=2s",
             "",
             "[Install]",
             "WantedBy=multi-user.target",
         });
}
const std::string kUnit = Unit();

const std::string kStart =
    "systemctl daemon-reload && systemctl enable frpc && systemctl restart frpc";
const std::string kReload =
    "systemctl daemon-reload && systemctl enable frpc && { systemctl is-active --quiet frpc && "
    "/opt/frp/frp_0.52.0_linux_amd64/frpc reload -c /opt/frp/frp_0.52.0_linux_amd64/frpc.ini || "
    "systemctl restart frpc; }";
const std::string kRemove =
    "systemctl stop frpc && systemctl disable frpc && rm -f /etc/systemd/system/frpc.service";

// The admin password of container box under token s3cret: printf %s frpc-admin:box | openssl dgst
// -sha256 -hmac s3cret.
const std::string kBoxPassword = "2ec594c31271ceaf4fc96c364fd3f641db0ee0b06c97d73b14dc051263cfe658";

// [common] of frpc.ini for server 10.0.0.1:7000 with token s3cret in container box.
std::string Common(const std::string& token = "s3cret",
                   const std::string& password = kBoxPassword) {
  return Lines({"[common]", "server_addr = 10.0.0.1", "server_port = 7000", "token = " + token,
                "log_file = ./frpc.log", "log_level = info", "login_fail_exit = false",
                "admin_addr = 127.0.0.1", "admin_port = 7400", "admin_user = tunnelsmith",
                "admin_pwd = " + password});
}

// frpc.ini for server 10.0.0.1:7000 with token s3cret and one service.
std::string WebIni(const std::string& name = "web", int local = 8080, int remote = 20001) {
  return Common() + Lines({"", "[" + name + "]", "type = tcp", "local_ip = 127.0.0.1",
                           "local_port = " + std::to_string(local),
                           "remote_port = " + std::to_string(remote)});
}

// The command that writes frpc.ini, which it reads from standard input.
const std::string kWriteConfig =
    Lines({
        "set -e",
        "tmp=$(mktemp /opt/frp/frp_0.52.0_linux_amd64/frpc.ini.XXXXXX)",
        "trap 'rm -f \"$tmp\"' EXIT",
        "cat > \"$tmp\"",
        "common() { awk '/^[ \\t]*\\[/ { on = ($0 ~ /^[ \\t]*\\[common\\][ \\t]*$/) } on' \"$1\"; "
        "}",
        "if test -f /opt/frp/frp_0.52.0_linux_amd64/frpc.ini && test \"$(common \"$tmp\")\" = "
        "\"$(common /opt/frp/frp_0.52.0_linux_amd64/frpc.ini)\"; then common=same; else "
        "common=changed; fi",
        "mv -f -T \"$tmp\" /opt/frp/frp_0.52.0_linux_amd64/frpc.ini",
    }) +
    "echo \"@common $common\"";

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
      kInstalledTest, InstallScript(kDefaultUrl), kWriteConfig,
      "cat > /etc/systemd/system/frpc.service << 'EOF'\n" + kUnit + "\nEOF", kStart};
  EXPECT_EQ(executor_->commands(), expected);
  for (const auto& call : executor_->calls()) {
    EXPECT_EQ(call.container, "box");
    // Only the installation downloads, so only it may take the longer time limit.
    EXPECT_EQ(call.download, call.command == expected[1]) << call.command;
    // frpc.ini, with the token and the admin password, travels on standard input only.
    EXPECT_EQ(call.input, call.command == kWriteConfig ? WebIni() + "\n" : "") << call.command;
  }
}

// frpc reads frpc.ini again through its admin listener when [common] is as before; a new or
// changed [common] (or any answer but the exact marker) restarts it. Written with the owner's
// mark when the manager has an owner.
TEST_F(FRPCManagerTest, AnUnchangedCommonReloadsAndAnythingElseRestarts) {
  struct Case {
    std::string written;  // what the write step printed
    std::string start;
  };
  for (const Case& c : std::vector<Case>{{"@common same\n", kReload},
                                         {"@common changed\n", kStart},
                                         {"", kStart},
                                         {"warning\n@common same\n", kStart}}) {
    SCOPED_TRACE(c.written);
    executor_ = std::make_shared<FakeExecutor>();
    executor_->Reply("installed");
    executor_->Reply(c.written);
    ASSERT_EQ(Outcome(Manager()->Deploy(kWeb)), "success");
    EXPECT_EQ(executor_->commands().back(), c.start);
  }
  executor_ = std::make_shared<FakeExecutor>();
  bool created = false;
  auto owned = NewFRPCManager(executor_, "10.0.0.1", 7000, "s3cret", "", {}, std::nullopt,
                              {.owner = [&](bool create) -> base::Result<std::string> {
                                created = create;
                                return "4f2a";
                              }});
  ASSERT_EQ(Outcome(owned->Deploy(kWeb)), "success");
  EXPECT_TRUE(created);
  EXPECT_EQ(executor_->commands()[2],
            "cat > /etc/systemd/system/frpc.service << 'EOF'\n" + Unit("4f2a") + "\nEOF");

  executor_ = std::make_shared<FakeExecutor>();
  auto broken = NewFRPCManager(executor_, "10.0.0.1", 7000, "s3cret", "", {}, std::nullopt,
                               {.owner = [](bool) -> base::Result<std::string> {
                                 return base::Fail("database is locked");
                               }});
  EXPECT_EQ(Outcome(broken->Deploy(kWeb)),
            "failed to create systemd service: failed to read the database's id: database is "
            "locked");
  EXPECT_EQ(executor_->calls().size(), 2u);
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

  auto bare = NewFRPCManager(executor_, "", 7000, "", "", {}, std::nullopt, {.adminPort = 7001});
  EXPECT_EQ(bare->generateConfig({&kWeb, 1}),
            Lines({"[common]", "server_addr = ", "server_port = 7000", "token = ",
                   "log_file = ./frpc.log", "log_level = info", "login_fail_exit = false",
                   "admin_addr = 127.0.0.1", "admin_port = 7001", "admin_user = tunnelsmith",
                   "admin_pwd = 89bb0ed05a7c1c553988785b5e5c6524cb0f38501193b651b10470383aecd119",
                   "", "[web]", "type = tcp", "local_ip = 127.0.0.1", "local_port = 8080",
                   "remote_port = 20001"}));

  // Each container has a password of its own.
  FRPCConfig elsewhere = kWeb;
  elsewhere.ContainerName = "other";
  EXPECT_EQ(Manager()->AdminPassword("box"), kBoxPassword);
  EXPECT_NE(Manager()->AdminPassword("other"), kBoxPassword);
  EXPECT_THAT(Manager()->generateConfig({&elsewhere, 1}),
              ::testing::HasSubstr("admin_pwd = " + Manager()->AdminPassword("other") + "\n"));
}

// A plan shows neither the token nor the admin password nor a proof, and makes no owner id.
TEST_F(FRPCManagerTest, PlanMasksTheSecretsAndMakesNoOwner) {
  std::optional<bool> asked;
  auto owned = NewFRPCManager(executor_, "10.0.0.1", 7000, "s3cret", "", {}, "guard-key",
                              {.owner = [&](bool create) -> base::Result<std::string> {
                                asked = create;
                                return std::string();
                              }});
  FRPCManager::Plan plan = owned->PlanDeploy({&kWeb, 1});
  EXPECT_EQ(plan.config, Common("********", "********") +
                             Lines({"", "[web]", "type = tcp", "local_ip = 127.0.0.1",
                                    "local_port = 8080", "remote_port = 20001"}));
  EXPECT_EQ(asked, false);
  EXPECT_THAT(plan.unit,
              ::testing::HasSubstr(
                  "X-Tunnelsmith-Database=(this database's id, made by the deployment)\n"));
  for (const std::string& command : plan.commands) {
    EXPECT_THAT(command, ::testing::Not(::testing::HasSubstr("s3cret")));
    EXPECT_THAT(command, ::testing::Not(::testing::HasSubstr(kBoxPassword)));
  }
  EXPECT_EQ(plan.commands.at(2), "# with frpc.ini on standard input:\n" + kWriteConfig);
  EXPECT_EQ(plan.commands.at(4), "# when frpc.ini's [common] is as before:\n" + kReload);
  EXPECT_EQ(plan.commands.at(5), "# otherwise:\n" + kStart);
}

TEST_F(FRPCManagerTest, SeveralServicesShareCommonOnce) {
  const std::vector<FRPCConfig> services = {kWeb, {"box", "api", 9000, 20002, "api.example.com"}};
  std::string expected = WebIni() + Lines({"", "[api]", "type = tcp", "local_ip = 127.0.0.1",
                                           "local_port = 9000", "remote_port = 20002"});
  EXPECT_EQ(Manager()->generateConfig(services), expected);

  executor_->Reply("installed");
  ASSERT_TRUE(Manager()->Deploy(services));
  EXPECT_EQ(executor_->commands()[1], kWriteConfig);
  EXPECT_EQ(executor_->calls()[1].input, expected + "\n");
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
  EXPECT_EQ(executor_->commands()[1], kWriteConfig);
  EXPECT_EQ(executor_->calls()[1].input, expected + "\n");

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

// An inspection cut off (a time limit) while it printed frpc.ini never shows the file in its error.
TEST_F(FRPCManagerTest, AFailedInspectionLeavesFrpcIniOutOfItsError) {
  executor_->Reply(
      base::Fail("failed to execute command in container box: timed out after 120 s\nOutput: @frpc "
                 "installed\n@unit installed\n@state active\n@ini\n[common]\ntoken = s3cret\n"));
  base::Result<FRPCInspection> read = Manager()->Inspect("box");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "failed to execute command in container box: timed out after 120 s\nOutput: @frpc "
            "installed\n@unit installed\n@state active\n@ini (not shown)\n");
}

// What `frpc status` prints, as frp 0.52.0 lays it out (a Plugin column) and without that column:
// the proxies with their state and, while running, their public port.
TEST_F(FRPCManagerTest, InspectionReadsTheProxiesFrpcRuns) {
  const std::string answer =
      "@frpc installed\n@unit installed\n@state active\n@status\n@p Proxy Status...\n@p \n"
      "@p TCP\n"
      "@p Name  Status       LocalAddr       Plugin  RemoteAddr       Error\n"
      "@p web   running      127.0.0.1:8080          10.0.0.1:20001\n"
      "@p api   start error  127.0.0.1:9000                           port 20002 taken: x:1\n"
      "@p \n@p UDP\n@p Name             Status       LocalAddr              RemoteAddr    Error\n"
      "@p dns              running      127.0.0.1:53           :20003\n"
      "@no-ini\n";
  executor_->Reply(answer);
  base::Result<FRPCInspection> read = Manager()->Inspect("box");
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(read->Running);
  std::vector<std::string> got;
  for (const RunningProxy& p : *read->Running) {
    got.push_back(p.Name + (p.Running ? " running " : " not running ") +
                  std::to_string(p.RemotePort));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"web running 20001", "api not running 0",
                                           "dns running 20003"}));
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
  EXPECT_EQ(fixture_.SystemctlCalls("box"),
            (std::vector<std::string>{"daemon-reload", "enable frpc", "restart frpc",
                                      "daemon-reload", "enable frpc", "is-active --quiet frpc"}));
  EXPECT_EQ(fixture_.AdminCalls("box"), std::vector<std::string>{"reload"});
  EXPECT_EQ(fixture_.RunningConfig("box"), WebIni("api", 9000, 20002) + "\n");
}

// Which way frpc takes up a new frpc.ini: a reload over its admin listener while [common] is as
// before and frpc runs with the listener; a restart otherwise, once, after which it reloads again.
TEST_F(FRPCProvisioningTest, ProxyChangesReloadAndEverythingElseRestarts) {
  const std::vector<FRPCConfig> both = {kWeb, {"box", "api", 9000, 20002, "api.example.com"}};
  const std::string olderIni =
      Lines({"[common]", "server_addr = 10.0.0.1", "server_port = 7000", "token = s3cret",
             "log_file = ./frpc.log", "log_level = info", "", "[web]", "type = tcp",
             "local_ip = 127.0.0.1", "local_port = 8080", "remote_port = 20001"}) +
      "\n";
  auto otherToken = NewFRPCManager(incus::NewExecutor(), "10.0.0.1", 7000, "n3w", "");
  struct Step {
    std::string what;
    std::function<void()> before;
    std::function<base::Status()> deploy;
    bool reloads;
  };
  const std::vector<Step> steps = {
      {"first deployment", [] {}, [&] { return manager_->Deploy(kWeb); }, false},
      {"a proxy added", [] {}, [&] { return manager_->Deploy(both); }, true},
      {"a proxy removed", [] {}, [&] { return manager_->Deploy(kWeb); }, true},
      {"frpc not running", [&] { fixture_.SetFRPCActive("box", false); },
       [&] { return manager_->Deploy(both); }, false},
      {"another token", [] {}, [&] { return otherToken->Deploy(both); }, false},
      {"back to the token", [] {}, [&] { return manager_->Deploy(both); }, false},
      {"an older version's frpc.ini and frpc, without the listener",
       [&] {
         std::ofstream(fixture_.HostPath("box", kIni)) << olderIni;
         std::ofstream(fixture_.root() + "/containers/box/frpc.running") << olderIni;
       },
       [&] { return manager_->Deploy(both); }, false},
      {"then reloads", [] {}, [&] { return manager_->Deploy(kWeb); }, true},
      {"frpc running without the listener",
       [&] { std::ofstream(fixture_.root() + "/containers/box/frpc.running") << olderIni; },
       [&] { return manager_->Deploy(both); }, false},
  };
  size_t reloads = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    const size_t restartsBefore =
        std::ranges::count(fixture_.SystemctlCalls("box"), "restart frpc");
    ASSERT_EQ(Outcome(step.deploy()), "success");
    const size_t restarts =
        std::ranges::count(fixture_.SystemctlCalls("box"), "restart frpc") - restartsBefore;
    if (step.reloads) ++reloads;
    EXPECT_EQ(restarts, step.reloads ? 0u : 1u);
    EXPECT_EQ(fixture_.AdminCalls("box").size(), reloads);
    EXPECT_EQ(fixture_.RunningConfig("box"), fixture_.ReadFile("box", kIni));
    EXPECT_TRUE(fixture_.FRPCActive("box"));
  }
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

  // (frpc not running: an unchanged [common] would only reload it.)
  fixture_.SetFRPCActive("box", false);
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

// frpc.ini travels on standard input, so its size has no limit of a command line (128 KiB for one
// argument): a container with 2,000 services, each with its proof, is written whole.
TEST_F(FRPCProvisioningTest, AContainerWithTwoThousandServicesIsWrittenWhole) {
  auto guarded =
      NewFRPCManager(incus::NewExecutor(), "10.0.0.1", 7000, "s3cret", "", {}, "guard-key");
  std::vector<FRPCConfig> services;
  for (int i = 0; i < 2000; ++i) {
    services.push_back(
        {"box", "service-" + std::to_string(i), 8000 + i % 1000, 20000 + i, "s.example.com"});
  }
  const std::string ini = guarded->generateConfig(services);
  ASSERT_GT(ini.size(), 2u * 128 * 1024);
  ASSERT_EQ(Outcome(guarded->Deploy(services)), "success");
  EXPECT_EQ(fixture_.ReadFile("box", kIni), ini + "\n");
  ASSERT_EQ(Outcome(guarded->Deploy(services)), "success");
  EXPECT_EQ(fixture_.AdminCalls("box"), std::vector<std::string>{"reload"});
  EXPECT_EQ(fixture_.RunningConfig("box"), ini + "\n");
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
  EXPECT_EQ(deployed.Unit, kUnit + "\n");
  ASSERT_TRUE(deployed.Running);
  ASSERT_EQ(deployed.Running->size(), 1u);
  EXPECT_EQ(deployed.Running->front().Name, "web");
  EXPECT_TRUE(deployed.Running->front().Running);
  EXPECT_EQ(deployed.Running->front().RemotePort, 20001);

  ASSERT_EQ(Outcome(manager_->Remove("box")), "success");
  FRPCInspection removed = inspect();
  EXPECT_TRUE(removed.Installed);
  EXPECT_FALSE(removed.UnitInstalled);
  EXPECT_EQ(removed.State, "inactive");
  EXPECT_EQ(removed.Config, WebIni() + "\n");
  EXPECT_EQ(removed.Running, std::nullopt);

  ASSERT_EQ(Outcome(manager_->Restart("box")), "success");
  EXPECT_EQ(inspect().State, "active");
  EXPECT_FALSE(manager_->Inspect("missing"));
}

}  // namespace
}  // namespace tunnelsmith::frpc
