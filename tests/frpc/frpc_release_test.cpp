// frp releases and config formats: the texts of a configured release, frpc.toml against its golden
// file (frpc.ini beside it), reading both formats back, and the upgrade from one release to
// another with its way back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/frpc/frpc_ini.h"
#include "internal/frpc/frpc_manager.h"
#include "tests/support/fake_executor.h"
#include "tests/support/held_port.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith::frpc {
namespace {

using testing::FakeExecutor;
using ::testing::HasSubstr;

std::string ReleaseOutcome(const base::Status& s) { return s ? "success" : s.error().message(); }

const FRPRelease kOld{};  // 0.52.0 with frpc.ini
const FRPRelease kNew{.Version = "0.61.1", .Format = ConfigFormat::kToml};

std::unique_ptr<FRPCManager> Manager(std::shared_ptr<FakeExecutor> executor, FRPRelease release,
                                     std::optional<std::string> guardKey = std::nullopt,
                                     FRPCVerify verify = {}) {
  return NewFRPCManager(std::move(executor), "10.0.0.1", 7000, "s\"3cret", "", verify,
                        std::move(guardKey), {}, {.release = release, .configured = true});
}

TEST(FRPReleaseTest, VersionsAndTheUnitsThatNameThem) {
  for (const auto& [text, valid] :
       std::vector<std::pair<std::string, bool>>{{"0.52.0", true},
                                                 {"0.61.1", true},
                                                 {"10.0.12", true},
                                                 {"0.61", false},
                                                 {"v0.61.1", false},
                                                 {"0.61.1.2", false},
                                                 {"0..1", false},
                                                 {"", false},
                                                 {"0.61.x", false},
                                                 {"0.61.1/..", false},
                                                 {"1234567890.0.0", false}}) {
    EXPECT_EQ(ValidVersion(text), valid) << text;
  }
  EXPECT_EQ(CompareVersions("0.52.0", "0.61.1"), -1);
  EXPECT_EQ(CompareVersions("0.100.0", "0.61.1"), 1);
  EXPECT_EQ(CompareVersions("0.52.0", "0.52.0"), 0);
  EXPECT_EQ(DefaultFormat("0.52.0"), ConfigFormat::kIni);
  EXPECT_EQ(DefaultFormat("0.51.3"), ConfigFormat::kIni);
  EXPECT_EQ(DefaultFormat("0.52.1"), ConfigFormat::kToml);

  auto executor = std::make_shared<FakeExecutor>();
  EXPECT_EQ(ReleaseOfUnit(FRPCManager::UnitText("")), kOld);
  EXPECT_EQ(ReleaseOfUnit(Manager(executor, kNew)->ReleaseUnitText("id")), kNew);
  EXPECT_EQ(ReleaseOfUnit("[Service]\nExecStart=/usr/bin/frpc -c /etc/frpc.ini\n"), std::nullopt);
  EXPECT_EQ(ReleaseOfUnit("ExecStart=/opt/frp/frp_0.61.1_linux_amd64/frpc -c "
                          "/opt/frp/frp_0.52.0_linux_amd64/frpc.ini\n"),
            std::nullopt);
}

// Every place of the release follows the setting: the installed test, the download, the
// unpacked folder, the file and the unit.
TEST(FRPReleaseTest, AConfiguredReleaseNamesItsOwnPlaces) {
  auto executor = std::make_shared<FakeExecutor>();
  auto manager = Manager(executor, kNew);
  executor->Reply("not_installed");
  executor->Reply("@common changed");
  ASSERT_EQ(
      ReleaseOutcome(manager->Deploy(FRPCConfig{"box", "web", 8080, 20001, "web.example.com"})),
      "success");
  const std::vector<std::string> commands = executor->commands();
  ASSERT_EQ(commands.size(), 5u);
  EXPECT_EQ(commands[0],
            "/opt/frp/frp_0.61.1_linux_amd64/frpc --version 2>/dev/null | grep -qwF 0.61.1 && "
            "echo 'installed' || echo 'not_installed'");
  EXPECT_THAT(commands[1], HasSubstr("wget -q -O \"$tmp/frp_0.61.1_linux_amd64.tar.gz\" "
                                     "https://github.com/fatedier/frp/releases/download/v0.61.1/"
                                     "frp_0.61.1_linux_amd64.tar.gz & wait $!\n"));
  EXPECT_THAT(commands[1], HasSubstr("mv -f \"$tmp\"/frp_0.61.1_linux_amd64/* "
                                     "/opt/frp/frp_0.61.1_linux_amd64/\n"));
  EXPECT_THAT(commands[2],
              HasSubstr("mv -f -T \"$tmp\" /opt/frp/frp_0.61.1_linux_amd64/frpc.toml"));
  // frpc reloads [[proxies]] only: a change before them restarts it.
  EXPECT_THAT(commands[2], HasSubstr("common() { awk 'BEGIN { on = 1 } /^[ \\t]*\\[/ { on = 0 } "
                                     "on' \"$1\"; }"));
  EXPECT_THAT(commands[3], HasSubstr("ExecStart=/opt/frp/frp_0.61.1_linux_amd64/frpc -c "
                                     "/opt/frp/frp_0.61.1_linux_amd64/frpc.toml\n"));
  EXPECT_EQ(commands[0].find("0.52.0") + commands[1].find("0.52.0") + commands[3].find("0.52.0"),
            3 * std::string::npos);
}

// The configuration for two services with the port guard on, in both formats, against the files
// in tests/fixtures/frpc_config (the token holds a '"', which TOML must escape).
TEST(FRPReleaseTest, ConfigurationsMatchTheirGoldenFiles) {
  const base::Time created = base::Time::FromUnix(1'700'000'000, 123'456'789);
  const std::vector<FRPCConfig> services = {
      {"box", "web", 8080, 20001, "web.example.com", created},
      {"box", "api", 9000, 20002, "api.example.com", created}};
  auto executor = std::make_shared<FakeExecutor>();
  for (const FRPRelease& release : {kOld, kNew}) {
    const std::string text = Manager(executor, release, "guard-key")->generateConfig(services);
    EXPECT_EQ(text, testing::ReadFile(testing::TestsDir() + "/fixtures/frpc_config/" +
                                      release.ConfigName()))
        << text;
    // Read back, it is what a deployment writes (with a line break more at its end), and a
    // value changed in it is still seen.
    EXPECT_TRUE(CompareConfig(text, text, true, release.Format).empty());
    EXPECT_TRUE(CompareConfig(text + "\n", text, true, release.Format).empty());
    std::string moved = text + "\n";
    moved.replace(moved.find("20002"), 5, "20003");
    EXPECT_FALSE(CompareConfig(moved, text, true, release.Format).empty());
  }
}

// What differs in frpc.toml, key by key, as the doctor reports it.
TEST(FRPReleaseTest, TomlIsReadBackSectionBySection) {
  auto executor = std::make_shared<FakeExecutor>();
  const base::Time created = base::Time::FromUnix(1'700'000'000, 0);
  const std::vector<FRPCConfig> services = {{"box", "web", 8080, 20001, "w.example.com", created}};
  const std::string want = Manager(executor, kNew, "guard-key")->generateConfig(services);
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = want;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const auto shown = [](const std::vector<IniDifference>& differences) {
    std::vector<std::string> out;
    for (const IniDifference& d : differences) {
      std::string line = std::to_string(static_cast<int>(d.kind)) + " " + d.section;
      for (const std::string& key : d.keys) line += " " + key;
      out.push_back(line);
    }
    return out;
  };
  const std::string proof = want.substr(want.find("metadatas."));
  struct Case {
    std::string found;
    bool proofKnown;
    std::vector<std::string> differences;
  };
  const std::vector<Case> cases = {
      {want, true, {}},
      {replaced("remotePort = 20001", "remotePort = 20009"), true, {"1 web remotePort"}},
      {replaced("remotePort = 20001", "remotePort = \"20001\""), true, {}},
      {replaced("serverPort = 7000", "serverPort = 7001"), true, {"1 common serverPort"}},
      {replaced("name = \"web\"", "name = \"old\""), true, {"0 web", "2 old"}},
      {replaced(proof, ""), true, {"1 web metadatas.tunnelsmith_proof"}},
      {replaced(proof, "metadatas.tunnelsmith_proof = \"x\"\n"), false, {}},
      {replaced(proof, "metadatas.tunnelsmith_proof = \"x\"\n"),
       true,
       {"1 web metadatas.tunnelsmith_proof"}},
      // Tables written out instead of dotted keys are the same settings.
      {replaced("auth.method = \"token\"\nauth.token = \"s\\\"3cret\"\n", "") +
           "\n[auth]\nmethod = \"token\"\ntoken = \"s\\\"3cret\"\n",
       true,
       {}},
      {"serverAddr = ",
       true,
       {"1 common auth.method auth.token log.level log.to loginFailExit "
        "serverAddr serverPort webServer.addr webServer.password "
        "webServer.port webServer.user",
        "0 web"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(CompareConfig(c.found, want, c.proofKnown, ConfigFormat::kToml)), c.differences)
        << c.found;
  }
}

// The fake's answers for an upgrade of container box with service web (public port `port`).
struct UpgradeScript {
  std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
  testing::HeldPort port;
  std::unique_ptr<FRPCManager> manager = Manager(
      executor, kNew, std::nullopt, {.hostIP = "127.0.0.1", .timeout = std::chrono::seconds(1)});
  FRPCConfig web{"box", "web", 8080, port.number(), "web.example.com"};

  // What Inspect reads of a new frpc that runs web.
  std::string Running() const {
    return "@frpc installed\n@unit installed\n@state active\n@status\n@p TCP\n"
           "@p Name  Status   LocalAddr       Plugin  RemoteAddr  Error\n"
           "@p web   running  127.0.0.1:8080          :" +
           std::to_string(port.number()) + "\n@ini\n";
  }
};

const std::string kKeepUnit =
    "cp -f /etc/systemd/system/frpc.service /opt/frp/frpc.service.previous";
const std::string kReleaseStart =
    "systemctl daemon-reload && systemctl enable frpc && systemctl restart frpc";

TEST(FRPUpgradeTest, InstallsBesideSwitchesRestartsOnceChecksThenRemovesTheOld) {
  UpgradeScript s;
  s.port.Listen();
  s.executor->Reply("not_installed");
  s.executor->Reply("FRP installed successfully");
  s.executor->Reply("@common changed");
  for (int i = 0; i < 3; ++i) s.executor->Reply("");
  s.executor->Reply(s.Running());
  ASSERT_EQ(ReleaseOutcome(s.manager->Upgrade("box", kOld, std::span(&s.web, 1))), "success");
  const std::vector<std::string> commands = s.executor->commands();
  ASSERT_EQ(commands.size(), 8u);
  EXPECT_TRUE(s.executor->calls()[1].download);
  EXPECT_THAT(s.executor->calls()[2].input, HasSubstr("[[proxies]]\nname = \"web\"\n"));
  EXPECT_EQ(commands[3], kKeepUnit);
  EXPECT_THAT(commands[4], HasSubstr("frp_0.61.1_linux_amd64/frpc.toml\n"));
  EXPECT_EQ(commands[5], kReleaseStart);
  EXPECT_THAT(commands[6], HasSubstr("frpc status -c /opt/frp/frp_0.61.1_linux_amd64/frpc.toml"));
  EXPECT_EQ(commands[7],
            "rm -rf /opt/frp/frp_0.52.0_linux_amd64 && rm -f /opt/frp/frpc.service.previous");
}

TEST(FRPUpgradeTest, AFailedDownloadChangesNothing) {
  UpgradeScript s;
  s.executor->Reply("not_installed");
  s.executor->ReplyFailure("box", 8, "");
  EXPECT_EQ(ReleaseOutcome(s.manager->Upgrade("box", kOld, std::span(&s.web, 1))),
            "failed to upgrade frp 0.52.0 with frpc.ini to 0.61.1 with frpc.toml: failed to "
            "install FRP: failed to execute command in container box: exit status 8\nOutput: ; "
            "frp 0.52.0 with frpc.ini runs again");
  const std::vector<std::string> commands = s.executor->commands();
  ASSERT_EQ(commands.size(), 2u);  // the test and the installation: no unit was touched
}

// After the switch the public port stays closed: the old unit comes back with a restart, and the
// release that was installed for the upgrade goes again.
TEST(FRPUpgradeTest, APortThatStaysClosedPutsTheOldReleaseBack) {
  UpgradeScript s;  // the port is never listened on
  s.executor->Reply("not_installed");
  s.executor->Reply("FRP installed successfully");
  s.executor->Reply("@common changed");
  const base::Status upgraded = s.manager->Upgrade("box", kOld, std::span(&s.web, 1));
  ASSERT_FALSE(upgraded);
  EXPECT_THAT(
      upgraded.error().message(),
      ::testing::MatchesRegex(
          "failed to upgrade frp 0\\.52\\.0 with frpc\\.ini to 0\\.61\\.1 with frpc\\.toml: "
          "failed to verify the upgrade: public port 127\\.0\\.0\\.1:[0-9]+ of web accepted "
          "no connection within 1 s \\(.*\\); frp 0\\.52\\.0 with frpc\\.ini runs again"));
  const std::vector<std::string> commands = s.executor->commands();
  ASSERT_EQ(commands.size(), 8u);
  EXPECT_EQ(commands[5], kReleaseStart);
  EXPECT_EQ(
      commands[6],
      "mv -f /opt/frp/frpc.service.previous /etc/systemd/system/frpc.service && " + kReleaseStart);
  EXPECT_EQ(commands[7], "rm -rf /opt/frp/frp_0.61.1_linux_amd64");
}

// The old unit cannot be put back either: both failures are told, and the new release stays.
TEST(FRPUpgradeTest, AFailedWayBackIsReported) {
  UpgradeScript s;
  s.executor->Reply("installed");  // the new release was there before: it stays in any case
  s.executor->Reply("@common changed");
  s.executor->Reply("");
  s.executor->Reply("");
  s.executor->ReplyFailure("box", 1, "Job for frpc.service failed.");
  s.executor->ReplyFailure("box", 1, "Job for frpc.service failed again.");
  EXPECT_EQ(ReleaseOutcome(s.manager->Upgrade("box", kOld, std::span(&s.web, 1))),
            "failed to upgrade frp 0.52.0 with frpc.ini to 0.61.1 with frpc.toml: failed to start "
            "service: failed to execute command in container box: exit status 1\nOutput: Job for "
            "frpc.service failed.; putting frp 0.52.0 with frpc.ini back failed too: failed to "
            "execute command in container box: exit status 1\nOutput: Job for frpc.service "
            "failed again.");
  EXPECT_EQ(s.executor->commands().size(), 6u);
}

// Only the format changes: one folder, so the old file goes and the folder stays.
TEST(FRPUpgradeTest, AFormatChangeKeepsTheFolder) {
  auto executor = std::make_shared<FakeExecutor>();
  auto manager = Manager(executor, {.Version = "0.52.0", .Format = ConfigFormat::kToml});
  executor->Reply("installed");
  ASSERT_EQ(ReleaseOutcome(manager->Upgrade("box", kOld, {})), "success");
  const std::vector<std::string> commands = executor->commands();
  ASSERT_EQ(commands.size(), 6u);
  // No service names the container: its admin password is still its own.
  EXPECT_THAT(executor->calls()[1].input,
              HasSubstr("webServer.password = \"" + manager->AdminPassword("box") + "\"\n"));
  EXPECT_EQ(
      commands.back(),
      "rm -f /opt/frp/frp_0.52.0_linux_amd64/frpc.ini && rm -f /opt/frp/frpc.service.previous");
}

}  // namespace
}  // namespace tunnelsmith::frpc
