// tunnelsmith against real Incus (tests/support/incus_rig.h): system containers of a real incusd
// with systemd as PID 1, entered by the real client, on an isolated bridge; the stand-in frp pair
// carries the public port from the host through the container's frpc, frp's way. An application
// inside the container answers on its local port, so a public port that answers means the whole
// chain works: download, unpacking, frpc.ini, the unit, systemd, frpc's login, the relay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/http_client.h"
#include "tests/support/incus_rig.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

using testing::FrpServer;
using ::testing::HasSubstr;
using testing::HttpAnswer;
using testing::IncusRig;
using ::testing::Not;
using testing::PortAnswer;
using testing::ProcessResult;
using testing::StripLogTimes;
using testing::TempDir;
using testing::WaitForAnswer;

constexpr const char* kFrpToken = "s3cret";

// The unpacked release, and any archive left behind.
constexpr const char* kInstalled =
    "ls /opt/frp/frp_0.52.0_linux_amd64/frpc && find /opt/frp -name '*.tar.gz*'";
// What systemd says of the frpc unit, and whether anything would start it at boot.
constexpr const char* kFrpcState =
    "systemctl is-enabled frpc 2>&1; systemctl is-active frpc; "
    "ls /etc/systemd/system/frpc.service /etc/systemd/system/multi-user.target.wants/frpc.service "
    "2>&1";
constexpr const char* kFrpcGone =
    "Failed to get unit file state for frpc.service: No such file or directory\n"
    "inactive\n"
    "ls: cannot access '/etc/systemd/system/frpc.service': No such file or directory\n"
    "ls: cannot access '/etc/systemd/system/multi-user.target.wants/frpc.service': No such "
    "file or directory\n";

class RealIncusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = IncusRig::Unsupported(); !why.empty()) {
      if (IncusRig::Required()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    rig_.emplace();
    frps_.emplace(rig_->Address(), kFrpToken);
    pool_ = testing::FreePortRange(3);
    WriteConfig("");
    ProcessResult init = Run({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
  }

  // The configuration, with `extra` lines at its end and `frp` lines ("  version: X\n") in its
  // frp section.
  void WriteConfig(const std::string& extra, const std::string& frp = "") {
    config_ = work_.Write(
        "tunnelsmith.yaml",
        "database:\n  path: " + work_.File("tunnelsmith.db") + "\n  trace: false\n" +
            "port_pool:\n  start: " + std::to_string(pool_) +
            "\n  end: " + std::to_string(pool_ + 2) + "\nfrp:\n  server_addr: " + rig_->Address() +
            "\n  server_port: " + std::to_string(frps_->port()) + "\n  token: " + kFrpToken +
            "\n  download_base: " + rig_->DownloadBase() + "\n" + frp +
            "traefik:\n  config_path: " + traefik_ +
            "\n  host_ip: 127.0.0.1\nhealth:\n  timeout: 5\n" + extra);
  }

  ProcessResult Run(std::vector<std::string> args,
                    std::optional<testing::ProcessOptions> options = std::nullopt) {
    args.insert(args.begin(), {"--config", config_});
    testing::ProcessOptions o = options ? *options : rig_->Options();
    o.cwd = work_.path();
    return testing::RunTunnelsmith(args, o);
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
    EXPECT_THAT(deleted.err, Not(HasSubstr("Warning")));
  }
  // What `command` prints inside `container`, both outputs.
  std::string Inside(const std::string& container, const std::string& command) {
    ProcessResult result = rig_->Exec(container, command);
    return result.out + result.err;
  }
  // `check NAME --json`'s one result: "STATE: DETAIL".
  std::string Check(const std::string& name) {
    ProcessResult check = Run({"check", name, "--json"});
    try {
      const nlohmann::json result = nlohmann::json::parse(check.out).at("results").at(0);
      return result.at("state").get<std::string>() + ": " + result.at("detail").get<std::string>();
    } catch (const std::exception&) {
      return "no result: " + check.out + check.err;
    }
  }
  // What doctor prints on standard output: its findings and the summary.
  std::string Doctor(const std::vector<std::string>& flags = {}) {
    std::vector<std::string> args = {"doctor"};
    args.insert(args.end(), flags.begin(), flags.end());
    return Run(args).out;
  }

  // A container with an application "NAME answers" on a free local port; returns the port.
  uint16_t App(const std::string& container, const std::string& name) {
    const uint16_t port = testing::FreePort();
    rig_->StartApp(container, name, port, name + " answers");
    return port;
  }
  std::string Answer(const std::string& name) { return HttpAnswer(name + " answers"); }

  TempDir work_;
  std::string traefik_ = work_.Write("traefik.yml", "");
  std::string config_;
  std::optional<IncusRig> rig_;
  std::optional<FrpServer> frps_;
  uint16_t pool_ = 0;  // the first public port; the pool has three
};

TEST_F(RealIncusTest, DeployTwoServicesIntoOneContainerAndDeleteThem) {
  const std::string box = rig_->Launch("box");
  const uint16_t webLocal = App(box, "web");
  const uint16_t apiLocal = App(box, "api");
  EXPECT_EQ(
      Inside(box, kInstalled),
      "ls: cannot access '/opt/frp/frp_0.52.0_linux_amd64/frpc': No such file or directory\n");

  // Download, unpacking, unit, systemd, login: the public port reaches the application.
  Deploy("web", box, webLocal);
  EXPECT_EQ(rig_->Downloads(), 1);
  EXPECT_EQ(Inside(box, kInstalled), "/opt/frp/frp_0.52.0_linux_amd64/frpc\n");
  EXPECT_EQ(Inside(box, kFrpcState),
            "enabled\nactive\n/etc/systemd/system/frpc.service\n"
            "/etc/systemd/system/multi-user.target.wants/frpc.service\n");
  EXPECT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));

  // A second service in the same container: no second download, both answer.
  Deploy("api", box, apiLocal);
  EXPECT_EQ(rig_->Downloads(), 1);
  EXPECT_EQ(WaitForAnswer(pool_ + 1, Answer("api")), Answer("api"));
  EXPECT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
  EXPECT_THAT(Check("web"), ::testing::StartsWith("running: HTTP/1.1 200 OK in "));
  EXPECT_THAT(Doctor(), HasSubstr("No inconsistencies found"));

  // Deleting one leaves the other answering through the tunnel.
  Delete("web");
  EXPECT_EQ(WaitForAnswer(pool_ + 1, Answer("api")), Answer("api"));
  EXPECT_EQ(WaitForAnswer(pool_, ""), "");

  // Deleting the last one stops and disables frpc and removes its unit: the port closes.
  Delete("api");
  EXPECT_EQ(Inside(box, kFrpcState), kFrpcGone);
  EXPECT_EQ(WaitForAnswer(pool_ + 1, ""), "");
  // The installation stays for the next deployment.
  EXPECT_EQ(Inside(box, kInstalled), "/opt/frp/frp_0.52.0_linux_amd64/frpc\n");
}

// One end of a TCP connection to 127.0.0.1:`port`; Exchange sends a line and returns what comes
// back (up to 10 s), "" once the connection is gone.
class HeldConnection {
 public:
  explicit HeldConnection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{
        .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HeldConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Exchange(const std::string& line) {
    if (fd_ < 0 || ::send(fd_, (line + "\n").data(), line.size() + 1, MSG_NOSIGNAL) < 0) return "";
    std::string got;
    while (got.find('\n') == std::string::npos) {
      pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 10'000) <= 0) break;
      char buffer[256];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// One datagram to 127.0.0.1:`port` and the first reply, asked again until one comes (frpc may
// still be logging in): "" when none came within some seconds.
std::string UdpExchange(uint16_t port, const std::string& datagram) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  for (int attempt = 0; attempt < 100 && reply.empty(); ++attempt) {
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 200) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) reply.assign(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Raw services: a TCP echo and a UDP echo in a container answer at their public ports, with no
// route written; a tcp service with the PROXY protocol gets frp's header before the client's
// bytes; health and the doctor see them their own way.
TEST_F(RealIncusTest, RawTcpAndUdpServicesAnswerAtTheirPublicPorts) {
  const std::string box = rig_->Launch("box");
  const uint16_t tcpLocal = testing::FreePort();
  const uint16_t udpLocal = testing::FreePort();
  const uint16_t proxiedLocal = testing::FreePort();
  ProcessResult apps =
      rig_->Exec(box, "for app in 'tcp TCP-LISTEN:" + std::to_string(tcpLocal) +
                          ",bind=127.0.0.1,reuseaddr,fork EXEC:/bin/cat' 'udp UDP-LISTEN:" +
                          std::to_string(udpLocal) +
                          ",bind=127.0.0.1,reuseaddr,fork EXEC:/bin/cat' 'proxied TCP-LISTEN:" +
                          std::to_string(proxiedLocal) +
                          ",bind=127.0.0.1,reuseaddr,fork EXEC:/bin/cat'; do set -- $app; "
                          "printf '[Service]\nExecStart=/usr/bin/socat %s %s\n' \"$2\" \"$3\" > "
                          "/etc/systemd/system/app-$1.service; systemctl start app-$1; done");
  ASSERT_EQ(apps.status, 0) << apps.out << apps.err;

  ProcessResult tcp =
      Run({"deploy", "echo", "-c", box, "-p", std::to_string(tcpLocal), "--protocol", "tcp"});
  ASSERT_EQ(tcp.status, 0) << tcp.err;
  EXPECT_THAT(tcp.out,
              HasSubstr("Access: tcp://" + rig_->Address() + ":" + std::to_string(pool_) + "\n"));
  ProcessResult udp = Run({"deploy", "voice", "-c", box, "-p", std::to_string(udpLocal),
                           "--protocol", "udp", "-d", "voice.label"});
  ASSERT_EQ(udp.status, 0) << udp.err;
  ProcessResult proxied = Run({"deploy", "proxied", "-c", box, "-p", std::to_string(proxiedLocal),
                               "--protocol", "tcp", "--proxy", "v1"});
  ASSERT_EQ(proxied.status, 0) << proxied.err;
  EXPECT_EQ(testing::ReadFile(traefik_), "");  // no route for any of them

  std::optional<HeldConnection> held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    held.emplace(pool_);
    if (held->Exchange("over tcp") == "over tcp\n") break;
    held.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(held) << "the tcp service never echoed";
  EXPECT_EQ(UdpExchange(pool_ + 1, "over udp\n"), "over udp\n");

  // The application sees the client's address in the PROXY header, then the client's bytes.
  std::optional<HeldConnection> client;
  std::string first;
  for (int attempt = 0; attempt < 100 && first.empty(); ++attempt) {
    client.emplace(pool_ + 2);
    first = client->Exchange("with header");
    if (first.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_THAT(first, ::testing::StartsWith("PROXY TCP4 127.0.0.1 127.0.0.1 "));
  EXPECT_THAT(first, HasSubstr(" " + std::to_string(pool_ + 2) + "\r\n"));
  EXPECT_THAT(Inside(box, "cat /opt/frp/frp_0.52.0_linux_amd64/frpc.ini"),
              HasSubstr("[proxied]\ntype = tcp\nlocal_ip = 127.0.0.1\nlocal_port = " +
                        std::to_string(proxiedLocal) + "\nremote_port = " +
                        std::to_string(pool_ + 2) + "\nproxy_protocol_version = v1\n"));

  ProcessResult list = Run({"list"});
  EXPECT_THAT(list.out, HasSubstr(rig_->Address() + ":" + std::to_string(pool_ + 1)));
  EXPECT_EQ(Check("echo"),
            "running: public port 127.0.0.1:" + std::to_string(pool_) + " accepts connections");
  EXPECT_EQ(Check("voice"),
            "running: frpc is active (no UDP probe: health.udp_payload is not set)");
  EXPECT_THAT(Doctor(), HasSubstr("No inconsistencies found"));

  Delete("voice");
  EXPECT_EQ(UdpExchange(pool_ + 1, "gone\n"), "");
  EXPECT_EQ(held->Exchange("still here"), "still here\n");
}

// A connection held open through one service keeps working while another service is deployed
// into its container and deleted again: frpc reloads, it is not restarted.
TEST_F(RealIncusTest, AHeldConnectionSurvivesChangesToTheOtherServicesOfItsContainer) {
  const std::string box = rig_->Launch("box");
  const uint16_t echoLocal = testing::FreePort();
  ProcessResult echo =
      rig_->Exec(box,
                 "cat > /etc/systemd/system/app-echo.service << 'EOF'\n[Service]\nExecStart="
                 "/usr/bin/socat TCP-LISTEN:" +
                     std::to_string(echoLocal) +
                     ",bind=127.0.0.1,reuseaddr,fork EXEC:/bin/cat\nEOF\nsystemctl start app-echo");
  ASSERT_EQ(echo.status, 0) << echo.out << echo.err;
  Deploy("echo", box, echoLocal);
  std::optional<HeldConnection> held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    held.emplace(pool_);
    if (held->Exchange("first") == "first\n") break;
    held.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(held) << "the public port never echoed";

  Deploy("web", box, App(box, "web"));
  EXPECT_EQ(WaitForAnswer(pool_ + 1, Answer("web")), Answer("web"));
  EXPECT_EQ(held->Exchange("after the deployment"), "after the deployment\n");
  Delete("web");
  EXPECT_EQ(WaitForAnswer(pool_ + 1, ""), "");
  EXPECT_EQ(held->Exchange("after the deletion"), "after the deletion\n");
  EXPECT_THAT(Doctor(), HasSubstr("No inconsistencies found"));
}

TEST_F(RealIncusTest, DeploymentFailingAtTheTraefikStepLeavesTheContainerAsItWas) {
  const std::string box = rig_->Launch("box");
  Deploy("web", box, App(box, "web"));
  ASSERT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
  const std::string snapshot =
      std::string(kFrpcState) + "; cat /opt/frp/frp_0.52.0_linux_amd64/frpc.ini";
  const std::string before = Inside(box, snapshot);

  std::filesystem::remove(traefik_);
  ProcessResult failed = Run(
      {"deploy", "api", "-c", box, "-d", "api.example.com", "-p", std::to_string(App(box, "api"))});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(StripLogTimes(failed.err),
              HasSubstr("Deployment failed: failed to update Traefik config: failed to read "
                        "config: open " +
                        traefik_ + ": no such file or directory\n"));

  EXPECT_EQ(Inside(box, snapshot), before);
  EXPECT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
  EXPECT_EQ(PortAnswer(pool_ + 1), "");
}

// At boot frpc may start before the container has its address and fail its first login: it keeps
// trying (login_fail_exit = false), and the unit waits for network-online.target and restarts it
// whenever it ends.
TEST_F(RealIncusTest, FrpcComesBackAfterIncusRestart) {
  const std::string box = rig_->Launch("box");
  // With the check on, the public port is open by the time the deployment reports success.
  WriteConfig("deploy:\n  verify: true\n");
  Deploy("web", box, App(box, "web"));
  EXPECT_EQ(PortAnswer(pool_), Answer("web"));

  rig_->MustIncus({"restart", box});
  rig_->WaitReady(box);
  // Nothing but systemd starts it again: the unit is enabled.
  EXPECT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"))
      << Inside(box, "cat /opt/frp/frp_0.52.0_linux_amd64/frpc.log");
  EXPECT_EQ(Inside(box, "systemctl is-active frpc"), "active\n");
  EXPECT_THAT(Check("web"), ::testing::StartsWith("running: "));
}

// A container that boots while the frp server is down: frpc keeps trying, and once the server is
// back the service answers again with nobody acting.
TEST_F(RealIncusTest, FrpcComesBackWhenTheFrpServerReturnsAfterTheBoot) {
  const std::string box = rig_->Launch("box");
  Deploy("web", box, App(box, "web"));
  ASSERT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
  const uint16_t frpsPort = frps_->port();

  rig_->MustIncus({"stop", box});
  frps_.reset();
  rig_->MustIncus({"start", box});
  rig_->WaitReady(box);
  // frpc has tried and failed to log in meanwhile (the server's port is closed).
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(PortAnswer(pool_), "");
  frps_.emplace(rig_->Address(), kFrpToken, "127.0.0.1", frpsPort);
  EXPECT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"))
      << Inside(box, "cat /opt/frp/frp_0.52.0_linux_amd64/frpc.log");
  EXPECT_EQ(Inside(box, "systemctl is-active frpc"), "active\n");
}

// What check and doctor make of a container that is stopped, paused or gone, and what doctor
// --fix repairs once it runs again: nothing while it is down, frpc when it is back (after a start
// frpc is down, see FrpcComesBackAfterIncusRestart).
TEST_F(RealIncusTest, StoppedPausedAndDeletedContainersAsCheckAndDoctorSeeThem) {
  const std::string box = rig_->Launch("box");
  Deploy("web", box, App(box, "web"));
  ASSERT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
  struct Case {
    std::vector<std::string> change, undo;
    std::string check, doctor;
  };
  const std::vector<Case> cases = {
      {{"stop", box},
       {"start", box},
       "container_down: Error: Instance is not running (exit status 1)",
       "container-stopped web " + box + ": container " + box +
           " of web is stopped; fix: none: start the container\n"},
      // A frozen container is not "stopped" for the client: its own error, its own state word.
      {{"pause", box},
       {"start", box},
       "container_down: Error: Instance is frozen (exit status 1)",
       "container-stopped web " + box + ": container " + box +
           " of web is frozen; fix: none: start the container\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change[0]);
    rig_->MustIncus(c.change);
    EXPECT_EQ(Check("web"), c.check);
    EXPECT_EQ(Doctor(), c.doctor + "\n1 inconsistency found; run tunnelsmith doctor --fix\n");
    EXPECT_EQ(Doctor({"--fix"}), "Not fixed: " + c.doctor + "\n1 inconsistency left:\n" + c.doctor);
    // As the finding advises: `incus start` (a frozen container is thawed by it too).
    rig_->MustIncus(c.undo);
    rig_->WaitReady(box);
    if (Inside(box, "systemctl is-active frpc") != "active\n") {
      // frpc did not come back with the container (FrpcComesBackAfterIncusRestart): safe to fix.
      EXPECT_THAT(Doctor({"--fix"}), HasSubstr("Fixed: frpc-not-running " + box + ": "));
    }
    EXPECT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
    EXPECT_THAT(Check("web"), ::testing::StartsWith("running: "));
  }

  rig_->MustIncus({"delete", "--force", box});
  EXPECT_EQ(Check("web"), "container_down: Error: Failed to fetch instance \"" + box +
                              "\" in project \"" + rig_->Project() +
                              "\": Instance not found (exit status 1)");
  const std::string missing = "container-missing web " + box + ": container " + box +
                              " of web does not exist; fix: none: run tunnelsmith delete web\n";
  EXPECT_EQ(Doctor(), missing + "\n1 inconsistency found; run tunnelsmith doctor --fix\n");
  EXPECT_THAT(Doctor({"--fix"}), HasSubstr("Not fixed: " + missing));
}

// A copy carries frpc, its unit and frpc.ini with the original's services: doctor calls it an
// orphan and --fix stops it there, while the original keeps serving.
TEST_F(RealIncusTest, CopiedContainerIsAnOrphanThatDoctorFixStops) {
  const std::string box = rig_->Launch("box");
  Deploy("web", box, App(box, "web"));
  ASSERT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
  const std::string copy = rig_->Copy(box, "copy");
  EXPECT_EQ(Inside(copy, "systemctl is-enabled frpc"), "enabled\n");

  const std::string orphan = "orphan-frpc " + copy + ": ";
  EXPECT_THAT(Doctor(), HasSubstr(orphan));
  EXPECT_THAT(Doctor({"--fix"}), HasSubstr("Fixed: " + orphan));
  EXPECT_EQ(Inside(copy, kFrpcState), kFrpcGone);
  EXPECT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
  EXPECT_THAT(Doctor(), HasSubstr("No inconsistencies found"));
}

// A container rebuilt from the image has lost frp, frpc.ini and the unit: doctor sees it and
// --fix provisions it again, download included.
TEST_F(RealIncusTest, RebuiltContainerIsProvisionedAgainByDoctorFix) {
  const std::string box = rig_->Launch("box");
  Deploy("web", box, App(box, "web"));
  ASSERT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
  ASSERT_EQ(rig_->Downloads(), 1);

  // --force: stops it first, and it runs again afterwards.
  rig_->MustIncus({"rebuild", rig_->Image(), box, "--force"});
  rig_->WaitReady(box);
  App(box, "web-again");  // the application itself is gone too: a new one on another port
  EXPECT_EQ(WaitForAnswer(pool_, ""), "");
  EXPECT_THAT(Check("web"), ::testing::StartsWith("frpc_stopped: "));
  const std::string differs = "frpc-config-differs " + box + ": ";
  EXPECT_THAT(Doctor(), HasSubstr(differs));
  EXPECT_THAT(Doctor({"--fix"}), HasSubstr("Fixed: " + differs));
  EXPECT_EQ(rig_->Downloads(), 2);
  EXPECT_EQ(Inside(box, kFrpcState),
            "enabled\nactive\n/etc/systemd/system/frpc.service\n"
            "/etc/systemd/system/multi-user.target.wants/frpc.service\n");
  EXPECT_THAT(Doctor(), HasSubstr("No inconsistencies found"));
}

// serve deploys what register asks for into a real container.
TEST_F(RealIncusTest, RegisterThroughServe) {
  const std::string box = rig_->Launch("box");
  const uint16_t local = App(box, "web");
  const uint16_t port = testing::FreePort();
  WriteConfig("server:\n  host: 127.0.0.1\n  port: " + std::to_string(port) +
              "\n  token: register-s3cret\n");
  testing::ProcessOptions options = rig_->Options();
  options.cwd = work_.path();
  testing::Child serve(testing::TunnelsmithArgv({"--config", config_, "serve"}), options);
  serve.WaitForErr("Binary download: ");
  testing::WaitForListening(port);

  testing::ProcessOptions client;
  client.env = {{"TUNNELSMITH_TOKEN", "register-s3cret"}};
  ProcessResult registered =
      testing::RunTunnelsmith({"register", "web", "-s", "http://127.0.0.1:" + std::to_string(port),
                               "-c", box, "-d", "web.example.com", "-p", std::to_string(local)},
                              client);
  EXPECT_EQ(registered.status, 0) << registered.out << registered.err;
  EXPECT_THAT(registered.out, HasSubstr("web.example.com"));
  EXPECT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
  EXPECT_THAT(Check("web"), ::testing::StartsWith("running: "));
}

// DELETE through the management API, with a token that may only delete, ends the service in the
// real container: its section leaves frpc.ini, its public port closes, and the other service of
// the container keeps answering.
TEST_F(RealIncusTest, DeleteThroughTheApiClosesThePublicPort) {
  const std::string box = rig_->Launch("box");
  Deploy("web", box, App(box, "web"));
  Deploy("api", box, App(box, "api"));
  EXPECT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
  EXPECT_EQ(WaitForAnswer(pool_ + 1, Answer("api")), Answer("api"));

  const uint16_t port = testing::FreePort();
  WriteConfig("server:\n  host: 127.0.0.1\n  port: " + std::to_string(port) + "\n");
  ProcessResult created = Run({"token", "create", "remover", "--scope", "delete"});
  ASSERT_EQ(created.status, 0) << created.err;
  std::smatch secret;
  ASSERT_TRUE(std::regex_search(created.out, secret, std::regex("tsk_[0-9a-f]{64}")))
      << created.out;
  testing::ProcessOptions options = rig_->Options();
  options.cwd = work_.path();
  testing::Child serve(testing::TunnelsmithArgv({"--config", config_, "serve"}), options);
  serve.WaitForErr("Binary download: ");
  testing::WaitForListening(port);

  const testing::HttpReply deleted = testing::Fetch(
      port, testing::Get("/api/services/web",
                         "Authorization: Bearer " + secret.str() + "\r\nContent-Length: 0\r\n",
                         "DELETE"));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // The reply came after the change: the section is gone already, the port closes.
  const std::string ini = Inside(box, "cat /opt/frp/frp_0.52.0_linux_amd64/frpc.ini");
  EXPECT_THAT(ini, Not(HasSubstr("[web]")));
  EXPECT_THAT(ini, HasSubstr("[api]"));
  EXPECT_EQ(WaitForAnswer(pool_, ""), "");
  EXPECT_EQ(WaitForAnswer(pool_ + 1, Answer("api")), Answer("api"));
  EXPECT_EQ(testing::Fetch(port, testing::Get("/api/services/web")).status, 404);
  EXPECT_THAT(Doctor(), HasSubstr("No inconsistencies found"));
}

// `local:` is the client's default remote: local:NAME is the container NAME.
TEST_F(RealIncusTest, DefaultRemoteNamesTheSameContainer) {
  const std::string box = rig_->Launch("box");
  Deploy("web", box, App(box, "web"));
  ASSERT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
  Deploy("blog", "local:" + box, App(box, "blog"));
  EXPECT_EQ(WaitForAnswer(pool_ + 1, Answer("blog")), Answer("blog"));
  EXPECT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
  EXPECT_THAT(Doctor(), HasSubstr("No inconsistencies found"));
  Delete("blog");
  EXPECT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
}

// The first call with a fresh client folder prints a greeting on standard error, which is not
// systemd's answer (the packaged service starts with an empty INCUS_CONF).
TEST_F(RealIncusTest, FreshClientFolderGreetingIsNotFrpcState) {
  const std::string box = rig_->Launch("box");
  Deploy("web", box, App(box, "web"));
  ASSERT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
  TempDir fresh;
  testing::ProcessOptions options = rig_->Options();
  for (auto& [name, value] : options.env) {
    if (name == "INCUS_CONF") value = fresh.path() + "/client";
  }
  ProcessResult check = Run({"check", "web"}, options);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr("running"));
}

// Incus that cannot be reached is not a container that is gone: delete changes nothing.
TEST_F(RealIncusTest, DeleteWhileIncusIsUnreachableChangesNothing) {
  const std::string box = rig_->Launch("box");
  Deploy("web", box, App(box, "web"));
  ASSERT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
  TempDir nowhere;
  testing::ProcessOptions options = rig_->Options();
  for (auto& [name, value] : options.env) {
    if (name == "INCUS_DIR") value = nowhere.path();
    if (name == "INCUS_SOCKET") value = nowhere.path() + "/unix.socket";
  }
  ProcessResult deleted = Run({"delete", "web"}, options);
  EXPECT_EQ(deleted.status, 1);
  ProcessResult list = Run({"list"});
  EXPECT_THAT(list.out, HasSubstr("web"));
  EXPECT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
}

// At the time limit of the installation, what runs inside the container ends too, and the next
// installation leaves no earlier one's files behind.
TEST_F(RealIncusTest, InstallationTimeLimitHoldsInsideTheContainer) {
  const std::string box = rig_->Launch("box");
  const uint16_t local = App(box, "web");
  WriteConfig("incus:\n  download_timeout: 2\n");
  rig_->DelayDownloads(6);
  ProcessResult slow =
      Run({"deploy", "web", "-c", box, "-d", "web.example.com", "-p", std::to_string(local)});
  EXPECT_EQ(slow.status, 1);
  EXPECT_THAT(StripLogTimes(slow.err), HasSubstr("timed out after 2 s"));
  EXPECT_EQ(Inside(box, "pgrep -a wget; ls -d /opt/frp/install.* 2>/dev/null; true"), "");

  rig_->DelayDownloads(0);
  Deploy("web", box, local);
  EXPECT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
  EXPECT_EQ(Inside(box, "ls -d /opt/frp/install.* 2>/dev/null; true"), "");
}

// The container's project is part of its identity: a client switched to another project still
// reaches the containers of the records.
TEST_F(RealIncusTest, ProjectSwitchDoesNotLoseTheContainers) {
  const std::string box = rig_->Launch("box");
  Deploy("web", box, App(box, "web"));
  ASSERT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
  rig_->MustIncus({"project", "switch", "default"});
  EXPECT_EQ(Doctor(), "No inconsistencies found\n");
  EXPECT_THAT(Check("web"), ::testing::StartsWith("running: "));
  rig_->MustIncus({"project", "switch", rig_->Project()});
}

// The Debian package in a container of its own, as an operator runs it: dpkg installs it, systemd
// runs the unit with all its sandboxing, its incus client reaches the rig's daemon through a proxy
// device (the host's socket passed in), and a registration from the host deploys into another
// container.
TEST_F(RealIncusTest, PackagedServiceUnderSystemdInAContainer) {
  // Public ports open on the bridge, where the service in its container checks them.
  FrpServer frps(rig_->Address(), kFrpToken, rig_->Address());
  TempDir packages;
  ProcessResult cpack = testing::RunProcess({"sh", "-c", "cd \"$0\" && cpack -G DEB -B \"$1\"",
                                             std::string(TUNNELSMITH_BUILD_DIR), packages.path()});
  ASSERT_EQ(cpack.status, 0) << cpack.out << cpack.err;
  std::string deb;
  for (const auto& entry : std::filesystem::directory_iterator(packages.path())) {
    if (entry.path().extension() == ".deb") deb = entry.path();
  }
  ASSERT_FALSE(deb.empty()) << cpack.out;

  const std::string svc = rig_->Launch("svc");
  const std::string app = rig_->Launch("app");
  const uint16_t local = App(app, "web");
  rig_->MustIncus({"file", "push", deb, svc + "/root/tunnelsmith.deb"});
  rig_->MustIncus({"file", "push", "--mode", "0755", "/usr/bin/incus", svc + "/usr/bin/incus"});
  ASSERT_EQ(Inside(svc,
                   "mkdir -p /var/lib/incus /etc/tunnelsmith /etc/traefik/dynamic && "
                   "touch /etc/traefik/dynamic/tunnelsmith.yml"),
            "");
  rig_->MustIncus({"config", "device", "add", svc, "incus-socket", "proxy",
                   "connect=unix:" + rig_->IncusDir() + "/unix.socket",
                   "listen=unix:/var/lib/incus/unix.socket", "bind=instance", "mode=0660"});
  const std::string config =
      "database:\n  path: /var/lib/tunnelsmith/tunnelsmith.db\nport_pool:\n  start: " +
      std::to_string(pool_) + "\n  end: " + std::to_string(pool_ + 2) +
      "\nfrp:\n  server_addr: " + rig_->Address() +
      "\n  server_port: " + std::to_string(frps.port()) + "\n  token: " + kFrpToken +
      "\n  download_base: " + rig_->DownloadBase() +
      "\ntraefik:\n  config_path: /etc/traefik/dynamic/tunnelsmith.yml\n  host_ip: " +
      rig_->Address() +
      "\nserver:\n  host: 0.0.0.0\n  port: 8080\n  token: register-s3cret\n"
      "health:\n  timeout: 5\n";
  ASSERT_EQ(Inside(svc, "umask 077 && cat > /etc/tunnelsmith/config.yaml << 'EOF'\n" + config +
                            "EOF\ndpkg --force-confold -i /root/tunnelsmith.deb > /root/dpkg.log "
                            "2>&1 && echo installed || cat /root/dpkg.log"),
            "installed\n");
  // Installing neither enabled nor started the service: it waits for its configuration.
  EXPECT_EQ(Inside(svc, "systemctl is-enabled tunnelsmith; systemctl is-active tunnelsmith"),
            "disabled\ninactive\n");
  // The service's own client folder, with the test's project current in it.
  ASSERT_EQ(Inside(svc, "INCUS_CONF=/var/lib/tunnelsmith/incus incus project switch " +
                            rig_->Project() + " 2>/dev/null"),
            "");
  ASSERT_EQ(Inside(svc, "systemctl start tunnelsmith && systemctl is-active tunnelsmith"),
            "active\n")
      << Inside(svc, "journalctl -u tunnelsmith --no-pager | tail -n 20");
  ProcessResult address = rig_->Incus({"list", svc, "--format", "csv", "--columns", "4"});
  const std::string ip = address.out.substr(0, address.out.find(' '));
  ASSERT_EQ(Inside(svc,
                   "for i in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null "
                   "&& exit 0; sleep 0.1; done; echo serve does not listen"),
            "");
  testing::ProcessOptions client;
  client.env = {{"TUNNELSMITH_TOKEN", "register-s3cret"}};
  ProcessResult registered =
      testing::RunTunnelsmith({"register", "web", "-s", "http://" + ip + ":8080", "-c", app, "-d",
                               "web.example.com", "-p", std::to_string(local)},
                              client);
  EXPECT_EQ(registered.status, 0) << registered.out << registered.err
                                  << Inside(svc, "journalctl -u tunnelsmith --no-pager | tail");
  EXPECT_EQ(WaitForAnswer(pool_, Answer("web"), rig_->Address()), Answer("web"));
  EXPECT_THAT(Inside(svc,
                     "INCUS_CONF=/var/lib/tunnelsmith/incus tunnelsmith --config "
                     "/etc/tunnelsmith/config.yaml check web 2>&1"),
              HasSubstr("Checked: 1 services, 1 running"));
}

// A container that carries its own services in its instance keys, set with `incus config set`:
// apply --from-incus publishes them, follows a change and, with --prune, removes what is unset.
TEST_F(RealIncusTest, ServicesDeclaredInInstanceKeys) {
  const std::string box = rig_->Launch("box");
  const uint16_t webLocal = App(box, "web");
  const uint16_t nextLocal = App(box, "next");
  rig_->MustIncus({"config", "set", box, "user.tunnelsmith.web.domain", "web.example.com"});
  rig_->MustIncus({"config", "set", box, "user.tunnelsmith.web.port", std::to_string(webLocal)});

  ProcessResult plan = Run({"plan", "--from-incus"});
  EXPECT_EQ(plan.status, 2) << plan.err;
  EXPECT_THAT(plan.out, HasSubstr("+ create web: container " + box +
                                  ", domain web.example.com, port " + std::to_string(webLocal)));
  ProcessResult applied = Run({"apply", "--from-incus", "--yes"});
  ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
  EXPECT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
  EXPECT_THAT(Doctor(), HasSubstr("No inconsistencies found"));
  ProcessResult again = Run({"apply", "--from-incus", "--yes"});
  EXPECT_EQ(again.status, 0);
  EXPECT_THAT(again.out, HasSubstr("No changes"));

  // Another local port: frpc forwards the same public port there.
  rig_->MustIncus({"config", "set", box, "user.tunnelsmith.web.port", std::to_string(nextLocal)});
  ProcessResult changed = Run({"apply", "--from-incus", "--yes"});
  ASSERT_EQ(changed.status, 0) << changed.out << changed.err;
  EXPECT_THAT(changed.out, HasSubstr("~ change web: port " + std::to_string(webLocal) + " -> " +
                                     std::to_string(nextLocal)));
  EXPECT_EQ(WaitForAnswer(pool_, Answer("next")), Answer("next"));

  // A typo is an error, never skipped; unset keys and --prune delete the service.
  rig_->MustIncus({"config", "set", box, "user.tunnelsmith.web.prot", "1"});
  ProcessResult typo = Run({"plan", "--from-incus"});
  EXPECT_EQ(typo.status, 1);
  EXPECT_THAT(StripLogTimes(typo.err),
              HasSubstr("incus: container " + box + ": user.tunnelsmith.web.prot: unknown key"));
  for (const char* key :
       {"user.tunnelsmith.web.prot", "user.tunnelsmith.web.domain", "user.tunnelsmith.web.port"}) {
    rig_->MustIncus({"config", "unset", box, key});
  }
  ProcessResult pruned = Run({"apply", "--from-incus", "--prune", "--yes"});
  ASSERT_EQ(pruned.status, 0) << pruned.out << pruned.err;
  EXPECT_THAT(pruned.out, HasSubstr("- delete web: container " + box));
  EXPECT_EQ(Inside(box, kFrpcState), kFrpcGone);
  EXPECT_EQ(WaitForAnswer(pool_, ""), "");
}

// --- frp releases: a host moved from 0.52.0 (frpc.ini) to a later release (frpc.toml) ---------

class RealIncusUpgradeTest : public RealIncusTest {
 protected:
  // The releases under /opt/frp and what the unit runs.
  std::string Frp(const std::string& box) {
    return Inside(box,
                  "ls /opt/frp; grep '^ExecStart=' /etc/systemd/system/frpc.service; "
                  "for f in /opt/frp/frp_*/frpc; do $f --version; done");
  }
  const std::string next_ = testing::NextFrpVersion();
  // What a container on each release holds.
  std::string Old() const {
    return "frp_0.52.0_linux_amd64\nExecStart=/opt/frp/frp_0.52.0_linux_amd64/frpc -c "
           "/opt/frp/frp_0.52.0_linux_amd64/frpc.ini\n0.52.0\n";
  }
  std::string New() const {
    const std::string dir = "/opt/frp/frp_" + next_ + "_linux_amd64";
    return "frp_" + next_ + "_linux_amd64\nExecStart=" + dir + "/frpc -c " + dir + "/frpc.toml\n" +
           next_ + "\n";
  }
  std::string Differs(const std::string& box) const {
    return "frp-version-differs " + box + ": frpc in " + box +
           " runs frp 0.52.0 with frpc.ini; the settings ask for frp " + next_ +
           " with frpc.toml; fix: install frp " + next_ +
           " beside it, write frpc.toml, switch the unit, restart frpc and check the public "
           "ports, then remove frp 0.52.0\n";
  }
};

TEST_F(RealIncusUpgradeTest, OneDoctorFixMovesEveryContainerToTheConfiguredRelease) {
  const std::string a = rig_->Launch("a");
  const std::string b = rig_->Launch("b");
  Deploy("one", a, App(a, "one"));
  Deploy("two", b, App(b, "two"));
  Deploy("three", b, App(b, "three"));
  ASSERT_EQ(WaitForAnswer(pool_ + 2, Answer("three")), Answer("three"));
  EXPECT_EQ(Frp(a), Old());

  // First the server: frps with frps.toml on the same port; the 0.52.0 clients log in again.
  const uint16_t frpsPort = frps_->port();
  frps_.reset();
  frps_.emplace(rig_->Address(), kFrpToken, "127.0.0.1", frpsPort, true);
  ASSERT_EQ(WaitForAnswer(pool_, Answer("one")), Answer("one"));
  ASSERT_EQ(WaitForAnswer(pool_ + 2, Answer("three")), Answer("three"));

  WriteConfig("", "  version: " + next_ + "\n");
  EXPECT_EQ(Doctor(),
            Differs(a) + Differs(b) + "\n2 inconsistencies found; run tunnelsmith doctor --fix\n");
  const std::string fixed = Doctor({"--fix"});
  EXPECT_THAT(fixed, HasSubstr("Fixed: " + Differs(a)));
  EXPECT_THAT(fixed, HasSubstr("Fixed: " + Differs(b)));
  EXPECT_EQ(rig_->Downloads(next_), 2);

  // Every service answers through the new frpc, and nothing of the old release is left.
  EXPECT_EQ(WaitForAnswer(pool_, Answer("one")), Answer("one"));
  EXPECT_EQ(WaitForAnswer(pool_ + 1, Answer("two")), Answer("two"));
  EXPECT_EQ(WaitForAnswer(pool_ + 2, Answer("three")), Answer("three"));
  EXPECT_EQ(Frp(a), New());
  EXPECT_EQ(Frp(b), New());
  EXPECT_THAT(Inside(b, "cat /opt/frp/frp_" + next_ + "_linux_amd64/frpc.toml"),
              HasSubstr("\n[[proxies]]\nname = \"two\"\ntype = \"tcp\"\n"));
  EXPECT_THAT(Doctor(), HasSubstr("No inconsistencies found"));
  EXPECT_THAT(Check("two"), ::testing::StartsWith("running: "));

  // Deployments and deletions go on in TOML: frpc reloads frpc.toml.
  Delete("three");
  EXPECT_EQ(WaitForAnswer(pool_ + 2, ""), "");
  EXPECT_EQ(WaitForAnswer(pool_ + 1, Answer("two")), Answer("two"));
  EXPECT_THAT(Doctor(), HasSubstr("No inconsistencies found"));
}

// A deployment into a container on the old release moves it first, then adds its service.
TEST_F(RealIncusUpgradeTest, ADeploymentMovesItsContainerFirst) {
  const std::string box = rig_->Launch("box");
  Deploy("web", box, App(box, "web"));
  WriteConfig("", "  version: " + next_ + "\n  config_format: toml\n");
  ProcessResult deploy = Run(
      {"deploy", "api", "-c", box, "-d", "api.example.com", "-p", std::to_string(App(box, "api"))});
  ASSERT_EQ(deploy.status, 0) << deploy.err;
  EXPECT_THAT(StripLogTimes(deploy.err),
              HasSubstr("Upgrading frp in container " + box + " from 0.52.0 with frpc.ini to " +
                        next_ + " with frpc.toml\n"));
  EXPECT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
  EXPECT_EQ(WaitForAnswer(pool_ + 1, Answer("api")), Answer("api"));
  EXPECT_EQ(Frp(box), New());
  EXPECT_THAT(Doctor(), HasSubstr("No inconsistencies found"));
}

// The new release cannot be downloaded: nothing is switched, the old release keeps serving, and a
// later --fix (the mirror back) finishes the move.
TEST_F(RealIncusUpgradeTest, AFailingDownloadLeavesTheOldReleaseRunning) {
  const std::string box = rig_->Launch("box");
  Deploy("web", box, App(box, "web"));
  ASSERT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
  const std::string pid = Inside(box, "systemctl show -p MainPID --value frpc");

  rig_->FailDownloads(true);
  WriteConfig("", "  version: " + next_ + "\n");
  const std::string failed = Doctor({"--fix"});
  std::string line = Differs(box);
  line.pop_back();
  EXPECT_THAT(failed, HasSubstr("Failed: " + line +
                                ": failed to upgrade frp 0.52.0 with frpc.ini "
                                "to " +
                                next_ + " with frpc.toml: failed to install FRP: "));
  EXPECT_THAT(failed, HasSubstr("; frp 0.52.0 with frpc.ini runs again\n"));
  EXPECT_EQ(Frp(box), Old());
  // Not even restarted.
  EXPECT_EQ(Inside(box, "systemctl show -p MainPID --value frpc"), pid);
  EXPECT_EQ(PortAnswer(pool_), Answer("web"));
  // A deployment into it fails the same way and gives its port back.
  ProcessResult deploy = Run(
      {"deploy", "api", "-c", box, "-d", "api.example.com", "-p", std::to_string(App(box, "api"))});
  EXPECT_EQ(deploy.status, 1);
  EXPECT_THAT(StripLogTimes(deploy.err),
              HasSubstr("Deployment failed: failed to deploy FRP Client: failed to upgrade frp "
                        "0.52.0 with frpc.ini to " +
                        next_ + " with frpc.toml: failed to install FRP: "));
  EXPECT_EQ(Frp(box), Old());
  EXPECT_EQ(PortAnswer(pool_), Answer("web"));

  rig_->FailDownloads(false);
  EXPECT_THAT(Doctor({"--fix"}), HasSubstr("Fixed: " + Differs(box)));
  EXPECT_EQ(Frp(box), New());
  EXPECT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
}

// The switch is made, but the check after the restart fails (the public ports are looked for at
// an address where frps opens none): the old unit comes back, frpc restarts on the old release,
// and the new one goes again.
TEST_F(RealIncusUpgradeTest, AFailedCheckAfterTheSwitchPutsTheOldReleaseBack) {
  const std::string box = rig_->Launch("box");
  Deploy("web", box, App(box, "web"));
  ASSERT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));

  WriteConfig("deploy:\n  verify_timeout: 2\n", "  version: " + next_ + "\n");
  testing::ProcessOptions elsewhere = rig_->Options();
  elsewhere.env.emplace_back("TRAEFIK.HOST_IP", "127.0.0.2");
  const std::string fixed = Run({"doctor", "--fix"}, elsewhere).out;
  EXPECT_THAT(fixed,
              HasSubstr(": failed to upgrade frp 0.52.0 with frpc.ini to " + next_ +
                        " with frpc.toml: failed to verify the upgrade: public port "
                        "127.0.0.2:" +
                        std::to_string(pool_) + " of web accepted no connection within 2 s ("));
  EXPECT_THAT(fixed, HasSubstr("; frp 0.52.0 with frpc.ini runs again\n"));
  EXPECT_EQ(rig_->Downloads(next_), 1);
  EXPECT_EQ(Frp(box), Old());
  EXPECT_EQ(Inside(box, "systemctl is-active frpc; ls /opt/frp/frpc.service.previous"),
            "active\nls: cannot access '/opt/frp/frpc.service.previous': No such file or "
            "directory\n");
  EXPECT_EQ(WaitForAnswer(pool_, Answer("web")), Answer("web"));
}

// Malformed release settings stop every command before it touches a container.
TEST_F(RealIncusUpgradeTest, MalformedReleaseSettingsAreRefusedBeforeAnythingRuns) {
  const std::string box = rig_->Launch("box");
  const uint16_t local = App(box, "web");
  struct Case {
    std::string extra, error;
  };
  const std::vector<Case> cases = {
      {"  version: \"0.61\"\n",
       "Invalid setting frp.version \"0.61\": want a release number MAJOR.MINOR.PATCH such as "
       "0.52.0\n"},
      {"  version: v0.61.1\n",
       "Invalid setting frp.version \"v0.61.1\": want a release number MAJOR.MINOR.PATCH such as "
       "0.52.0\n"},
      {"  version: 0.61.1/../../x\n",
       "Invalid setting frp.version \"0.61.1/../../x\": want a release number MAJOR.MINOR.PATCH "
       "such as 0.52.0\n"},
      {"  config_format: yaml\n", "Invalid setting frp.config_format \"yaml\": want ini or toml\n"},
      {"  version: 0.51.3\n  config_format: toml\n",
       "Invalid setting frp.config_format \"toml\": frp 0.51.3 reads only ini; toml needs frp "
       "0.52.0 or later\n"},
  };
  for (const Case& c : cases) {
    WriteConfig("", c.extra);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"deploy", "web", "-c", box, "-d", "web.example.com", "-p",
                                   std::to_string(local)},
          {"doctor"}}) {
      ProcessResult run = Run(args);
      EXPECT_EQ(run.status, 1) << c.extra;
      EXPECT_THAT(StripLogTimes(run.err), ::testing::EndsWith(c.error)) << c.extra << args[0];
    }
  }
  EXPECT_EQ(rig_->Downloads() + rig_->Downloads(next_), 0);
  EXPECT_EQ(Inside(box, "ls /opt/frp"),
            "ls: cannot access '/opt/frp': No such file or directory\n");
}

}  // namespace
}  // namespace tunnelsmith
