// The management console in Debian's headless Chromium, driven by puppeteer-core
// (tests/console/drive.js), against a real serve with stand-in containers, a real SQLite file and
// a real Traefik file: sign-in, publishing until the service runs, a change of domain, deletion,
// tokens, the doctor, and what a token limited to one container sees. This side checks what the
// browser cannot: the routes in the Traefik file, and that no secret reached a URL or the log.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/browser.h"
#include "tests/support/child.h"
#include "tests/support/container_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/incus_rig.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProcessResult;

const std::string kServerToken = "configured-admin-token-for-the-console";

// Applications behind the public ports: every port of the pool answers HTTP 200, as a service
// reached through frp would, so that the health checks find the services running.
class Applications {
 public:
  Applications(uint16_t first, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(first + i));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(fd, 16) != 0) {
        throw std::runtime_error("cannot listen on port " + std::to_string(first + i));
      }
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  ~Applications() {
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
  }

 private:
  void Serve(int fd) {
    while (!stopping_) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char buf[2048];
      (void)::recv(client, buf, sizeof buf, 0);
      constexpr std::string_view kReply =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
          "Connection: close\r\n\r\nok";
      (void)::send(client, kReply.data(), kReply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  std::atomic<bool> stopping_{false};
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

std::string Driver() { return testing::TestsDir() + "/console/drive.js"; }
bool HaveDriver() {
  return std::filesystem::exists(testing::TestsDir() + "/console/node_modules/puppeteer-core");
}

class ConsoleBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveChromium()) GTEST_SKIP() << "chromium is not installed";
    if (!HaveDriver()) {
      GTEST_SKIP() << "no puppeteer-core: npm ci in tests/console (scripts/test does it)";
    }
    if (!testing::ContainerFixture::Supported()) GTEST_SKIP() << "needs root and unshare --mount";
    pool_ = testing::FreePortRange(kPool);
    apps_ = std::make_unique<Applications>(pool_, kPool);
    config_ = work_.Write(
        "tunnelsmith.yaml",
        "database:\n  path: " + work_.File("tunnelsmith.db") +
            "\n  trace: false\nport_pool:\n  start: " + std::to_string(pool_) +
            "\n  end: " + std::to_string(pool_ + kPool - 1) +
            "\nfrp:\n  server_addr: 127.0.0.1\n  server_port: 7000\n  token: frp-token\n"
            "traefik:\n  config_path: " +
            work_.Write("traefik.yml", "") +
            "\n  host_ip: 127.0.0.1\n"
            "health:\n  interval: 0\n  timeout: 2\n"
            "server:\n  host: 127.0.0.1\n  port: " +
            std::to_string(port_) + "\n  token: " + kServerToken + "\n  console: true\n");
    ASSERT_EQ(Run({"init"}).status, 0);
    admin_ = Create({"ops", "--scope", "admin"});
    limited_ =
        Create({"boxer", "--scope", "read,deploy,change,delete,check", "--containers", "box"});
    serve_ = std::make_unique<testing::Child>(
        testing::TunnelsmithArgv({"--config", config_, "serve"}), Options());
    serve_->WaitForErr("Console: http://127.0.0.1:");
    testing::WaitForListening(port_);
    for (const auto& [name, container] : std::vector<std::pair<std::string, std::string>>{
             {"web-box", "box"}, {"web-box2", "box"}, {"web-edge", "edge"}}) {
      const std::string body = R"({"service_name":")" + name + R"(","container_name":")" +
                               container + R"(","domain":")" + name +
                               R"(.example.com","local_port":8080})";
      const testing::HttpReply r = testing::Fetch(
          port_, testing::Get("/api/services",
                              "Authorization: Bearer " + kServerToken +
                                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
                              "POST") +
                     body);
      ASSERT_EQ(r.status, 200) << r.body;
    }
    // One round of checks, so that the list starts with known health.
    const ProcessResult checked = Run({"check"});
    ASSERT_EQ(checked.status, 0) << checked.out << checked.err;
  }

  testing::ProcessOptions Options() const {
    testing::ProcessOptions options = fixture_.Options();
    options.cwd = work_.path();
    return options;
  }

  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", config_});
    return testing::RunTunnelsmith(args, Options());
  }

  std::string Create(std::vector<std::string> args) {
    args.insert(args.begin(), {"token", "create"});
    const ProcessResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.out, m, std::regex("tsk_[0-9a-f]{64}"))) << r.out;
    return m.empty() ? "" : m.str();
  }

  static constexpr int kPool = 6;
  testing::ContainerFixture fixture_{{"box", "edge"}};
  testing::TempDir work_;
  uint16_t port_ = testing::FreePort();
  uint16_t pool_ = 0;
  std::unique_ptr<Applications> apps_;
  std::string config_;
  std::string admin_;
  std::string limited_;
  std::unique_ptr<testing::Child> serve_;
};

TEST_F(ConsoleBrowserTest, SignInPublishChangeDeleteTokensAndLimits) {
  const std::string requests = work_.File("requests.txt");
  testing::ProcessOptions options = Options();
  options.env = {{"CONSOLE_URL", "http://127.0.0.1:" + std::to_string(port_) + "/console"},
                 {"ADMIN_TOKEN", admin_},
                 {"LIMITED_TOKEN", limited_},
                 {"REQUESTS_FILE", requests},
                 {"NODE_PATH", testing::TestsDir() + "/console/node_modules"}};
  if (const char* shots = std::getenv("TUNNELSMITH_SCREENSHOT_DIR")) {
    options.env.emplace_back("SCREENSHOT_DIR", shots);
  }
  const ProcessResult drive = testing::RunProcess({"node", Driver()}, options);
  EXPECT_EQ(drive.status, 0) << drive.out << drive.err;
  EXPECT_THAT(drive.out, HasSubstr("ok: publishing is reported done only once the service runs"));
  EXPECT_THAT(drive.out, HasSubstr("ok: a limited token sees its container's services only"));

  // The change reached the Traefik file, and the deletion took the route away.
  const std::string traefik = testing::ReadFile(work_.File("traefik.yml"));
  EXPECT_THAT(traefik, Not(HasSubstr("shop")));
  EXPECT_THAT(traefik, HasSubstr("Host(`web-box.example.com`)"));

  // No secret in any URL the browser asked for, nor in the server's log.
  const std::string urls = testing::ReadFile(requests);
  EXPECT_THAT(urls, HasSubstr("/api/services"));
  const std::string made = testing::ReadFile(requests + ".secret");
  ASSERT_THAT(made, ::testing::StartsWith("tsk_"));
  serve_->Signal(SIGTERM);
  serve_->Wait();
  const std::string log = serve_->err() + serve_->out();
  EXPECT_THAT(log, HasSubstr("API: token ops deploys shop"));
  EXPECT_THAT(log, HasSubstr("API: token ops changes shop"));
  EXPECT_THAT(log, HasSubstr("API: refused GET /api/whoami from 127.0.0.1: unknown token"));
  for (const std::string& secret : {admin_, limited_, made, kServerToken}) {
    EXPECT_THAT(urls, Not(HasSubstr(secret)));
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace tunnelsmith
