// The stand-in frp pair (tests/fixtures/frp_stand_in) on loopback: what the real-Incus tests rely
// on of frp 0.52.0 (login_fail_exit, reload keeping unchanged proxies and their connections,
// verify, status) must hold of the stand-in before any container sees it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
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

using testing::Child;
using testing::FrpServer;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProcessResult;
using testing::TempDir;

// Echoes every line it receives on 127.0.0.1, prefixed with `tag`, until the guard ends.
class EchoServer {
 public:
  explicit EchoServer(std::string tag) : tag_(std::move(tag)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] {
          char buf[256];
          ssize_t n;
          while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
            std::string reply = tag_ + std::string(buf, static_cast<size_t>(n));
            ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  std::string tag_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// One line sent on `fd` and what comes back within a few seconds.
std::string Ask(int fd, const std::string& line) {
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) return "send failed";
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Waits until a connection to `port` gets `line` echoed as `expected`; the last answer.
std::string WaitForEcho(uint16_t port, const std::string& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string answer;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = testing::ConnectLoopback(port);
    answer = fd < 0 ? "" : Ask(fd, "ping\n");
    if (fd >= 0) ::close(fd);
    if (answer == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return answer;
}

std::string Frpc() { return testing::FrpStandInDir() + "/frpc"; }

class FrpStandInTest : public ::testing::Test {
 protected:
  // frpc.ini for the server at `serverPort`, with `common` extra lines and `proxies` sections.
  std::string Ini(uint16_t serverPort, const std::string& common, const std::string& proxies) {
    return work_.Write("frpc.ini", "[common]\nserver_addr = 127.0.0.1\nserver_port = " +
                                       std::to_string(serverPort) + "\ntoken = " + token_ +
                                       "\nlog_file = ./frpc.log\n" + common + proxies);
  }
  static std::string Proxy(const std::string& name, uint16_t local, uint16_t remote) {
    return "\n[" + name +
           "]\ntype = tcp\nlocal_ip = 127.0.0.1\nlocal_port = " + std::to_string(local) +
           "\nremote_port = " + std::to_string(remote) + "\nmeta_tunnelsmith_proof = ignored\n";
  }
  testing::ProcessOptions InWork() const {
    testing::ProcessOptions options;
    options.cwd = work_.path();
    return options;
  }

  TempDir work_;
  std::string token_ = "s3cret";
};

TEST_F(FrpStandInTest, VersionAndVerify) {
  ProcessResult version = testing::RunProcess({Frpc(), "--version"});
  EXPECT_EQ(version.out, "0.52.0\n");
  EXPECT_EQ(version.status, 0);
  const std::string good = Ini(7000, "", Proxy("web", 8080, 20000));
  ProcessResult verify = testing::RunProcess({Frpc(), "verify", "-c", good});
  EXPECT_EQ(verify.out, "frpc: the configuration file " + good + " syntax is ok\n");
  EXPECT_EQ(verify.status, 0);
  const std::string bad = Ini(7000, "", "\n[web]\ntype = tcp\nlocal_port = eighty\n");
  verify = testing::RunProcess({Frpc(), "verify", "-c", bad});
  EXPECT_EQ(verify.out, "proxy [web] local_port is missing or invalid\n");
  EXPECT_EQ(verify.status, 1);
}

// frpc 0.52.0 ends with status 0 when its first login fails and login_fail_exit is true (the
// default), so Restart=on-failure does not bring it back; with false it keeps trying.
TEST_F(FrpStandInTest, FirstLoginFailure) {
  const uint16_t serverPort = testing::FreePort();
  struct Case {
    std::string common;
    bool exits;
  };
  for (const Case& c : std::vector<Case>{
           {"", true}, {"login_fail_exit = true\n", true}, {"login_fail_exit = false\n", false}}) {
    SCOPED_TRACE(c.common);
    const std::string ini = Ini(serverPort, c.common, "");
    std::filesystem::remove(work_.File("frpc.log"));
    Child frpc({Frpc(), "-c", ini}, InWork());
    if (c.exits) {
      EXPECT_EQ(frpc.Wait(), 0);
      EXPECT_THAT(
          testing::ReadFile(work_.File("frpc.log")),
          HasSubstr("login to the server failed: dial tcp 127.0.0.1:" + std::to_string(serverPort) +
                    ": connect: connection refused. With loginFailExit enabled, no "
                    "additional retries will be attempted\n"));
      continue;
    }
    // Still trying: it logs in once the server is there.
    FrpServer frps("127.0.0.1", token_, "127.0.0.1", serverPort);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // frpc may not have made its log yet when the first look comes.
    const auto loggedIn = [&] {
      return std::filesystem::exists(work_.File("frpc.log")) &&
             testing::ReadFile(work_.File("frpc.log")).find("login to server success") !=
                 std::string::npos;
    };
    while (!loggedIn() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_THAT(testing::ReadFile(work_.File("frpc.log")), HasSubstr("login to server success"));
  }
}

TEST_F(FrpStandInTest, WrongTokenIsAFailedLogin) {
  FrpServer frps("127.0.0.1", "another-token");
  Child frpc({Frpc(), "-c", Ini(frps.port(), "", "")}, InWork());
  EXPECT_EQ(frpc.Wait(), 0);
  EXPECT_THAT(testing::ReadFile(work_.File("frpc.log")),
              HasSubstr("login to the server failed: authorization failed."));
}

TEST_F(FrpStandInTest, ReloadKeepsUnchangedProxiesAndTheirConnections) {
  FrpServer frps("127.0.0.1", token_);
  EchoServer a("a:"), b("b:"), c("c:");
  const uint16_t remote = testing::FreePortRange(3);
  const uint16_t admin = testing::FreePort();
  const std::string common = "admin_addr = 127.0.0.1\nadmin_port = " + std::to_string(admin) +
                             "\nadmin_user = admin\nadmin_pwd = pw\n";
  const std::string ini =
      Ini(frps.port(), common, Proxy("a", a.port(), remote) + Proxy("b", b.port(), remote + 1));
  Child frpc({Frpc(), "-c", ini}, InWork());
  ASSERT_EQ(WaitForEcho(remote, "a:ping\n"), "a:ping\n");
  ASSERT_EQ(WaitForEcho(remote + 1, "b:ping\n"), "b:ping\n");
  int held = testing::ConnectLoopback(remote);
  ASSERT_EQ(Ask(held, "before\n"), "a:before\n");

  // b goes, c comes; a is as it was.
  Ini(frps.port(), common, Proxy("a", a.port(), remote) + Proxy("c", c.port(), remote + 2));
  ProcessResult reload = testing::RunProcess({Frpc(), "reload", "-c", ini}, InWork());
  EXPECT_EQ(reload.out, "reload success\n");
  EXPECT_EQ(reload.status, 0);
  EXPECT_EQ(WaitForEcho(remote + 2, "c:ping\n"), "c:ping\n");
  EXPECT_EQ(WaitForEcho(remote + 1, ""), "");
  EXPECT_EQ(Ask(held, "after\n"), "a:after\n");
  ::close(held);

  ProcessResult status = testing::RunProcess({Frpc(), "status", "-c", ini}, InWork());
  EXPECT_EQ(status.status, 0);
  EXPECT_THAT(status.out,
              HasSubstr("a                running      127.0.0.1:" + std::to_string(a.port())));
  EXPECT_THAT(status.out,
              HasSubstr("c                running      127.0.0.1:" + std::to_string(c.port())));
  EXPECT_THAT(status.out, Not(HasSubstr("\nb ")));

  // The admin listener wants its user.
  Ini(frps.port(), "admin_addr = 127.0.0.1\nadmin_port = " + std::to_string(admin) + "\n", "");
  reload = testing::RunProcess({Frpc(), "reload", "-c", ini}, InWork());
  EXPECT_EQ(reload.status, 1);
}

// Two clients never share a public port: the second is refused while the first holds it.
TEST_F(FrpStandInTest, APortHeldByOneClientIsRefusedToAnother) {
  FrpServer frps("127.0.0.1", token_);
  EchoServer a("a:"), b("b:");
  const uint16_t remote = testing::FreePort();
  TempDir other;
  const std::string first = Ini(frps.port(), "", Proxy("a", a.port(), remote));
  Child one({Frpc(), "-c", first}, InWork());
  ASSERT_EQ(WaitForEcho(remote, "a:ping\n"), "a:ping\n");
  const std::string second = other.Write(
      "frpc.ini",
      "[common]\nserver_addr = 127.0.0.1\nserver_port = " + std::to_string(frps.port()) +
          "\ntoken = " + token_ + "\nlog_file = " + other.File("frpc.log") + "\n" +
          Proxy("b", b.port(), remote));
  Child two({Frpc(), "-c", second});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (frps.Log().find("[b] new proxy error: port already used") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(frps.Log(), HasSubstr("[b] new proxy error: port already used"));
  EXPECT_EQ(WaitForEcho(remote, "a:ping\n"), "a:ping\n");
}

// A udp proxy relays datagrams both ways, each client address on its own; a tcp proxy with
// proxy_protocol_version puts frp's PROXY header before the user's bytes.
TEST_F(FrpStandInTest, UdpDatagramsAndTheProxyHeaderPassAsFrpPassesThem) {
  FrpServer frps("127.0.0.1", token_);
  EchoServer plain("");
  // A datagram echo on loopback: "echo:" and what came.
  const int echo = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(echo, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::getsockname(echo, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t echoPort = ntohs(addr.sin_port);
  std::atomic<bool> stop{false};
  std::thread echoing([&] {
    timeval slice{0, 200'000};
    ::setsockopt(echo, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    while (!stop) {
      char buf[512];
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t n =
          ::recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n <= 0) continue;
      const std::string reply = "echo:" + std::string(buf, static_cast<size_t>(n));
      ::sendto(echo, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
  });
  const uint16_t remote = testing::FreePortRange(3);
  const std::string udp =
      "\n[voice]\ntype = udp\nlocal_ip = 127.0.0.1\nlocal_port = " + std::to_string(echoPort) +
      "\nremote_port = " + std::to_string(remote) + "\n";
  std::string proxied =
      Proxy("v1", plain.port(), remote + 1) + Proxy("v2", plain.port(), remote + 2);
  proxied.insert(proxied.find("meta_tunnelsmith_proof", proxied.find("[v1]")),
                 "proxy_protocol_version = v1\n");
  proxied.insert(proxied.find("meta_tunnelsmith_proof", proxied.find("[v2]")),
                 "proxy_protocol_version = v2\n");
  const std::string ini = Ini(frps.port(), "", udp + proxied);
  Child frpc({Frpc(), "-c", ini}, InWork());

  // Two clients, each answered on its own address, as often as they ask.
  const auto exchange = [&](int fd, const std::string& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(remote);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{0, 300'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (int attempt = 0; attempt < 60; ++attempt) {
      ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) return std::string(buf, static_cast<size_t>(n));
    }
    return std::string("no reply");
  };
  const int one = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int two = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(exchange(one, "a"), "echo:a");
  EXPECT_EQ(exchange(two, "b"), "echo:b");
  EXPECT_EQ(exchange(one, "again"), "echo:again");
  ::close(one);
  ::close(two);

  // The first answer of `port` to a line, once it gives one.
  const auto firstAnswer = [](uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = testing::ConnectLoopback(port);
      std::string answer = fd < 0 ? "" : Ask(fd, "ping\n");
      if (fd >= 0) ::close(fd);
      if (!answer.empty()) return answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::string();
  };
  // The PROXY header names the user's address and the public port; the echo returns it first.
  ASSERT_THAT(firstAnswer(remote + 1), HasSubstr("PROXY TCP4 127.0.0.1 127.0.0.1 "));
  int fd = testing::ConnectLoopback(remote + 1);
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  std::string got = Ask(fd, "hello\n");
  while (got.find("hello\n") == std::string::npos && got.size() < 200) {
    const std::string more = Ask(fd, "");
    if (more.empty()) break;
    got += more;
  }
  EXPECT_EQ(got, "PROXY TCP4 127.0.0.1 127.0.0.1 " + std::to_string(ntohs(local.sin_port)) + " " +
                     std::to_string(remote + 1) + "\r\nhello\n");
  ::close(fd);
  // v2: the binary signature, then the user's bytes.
  const std::string v2 = firstAnswer(remote + 2);
  EXPECT_EQ(v2.substr(0, 12), std::string("\r\n\r\n\0\r\nQUIT\n", 12));
  stop = true;
  echoing.join();
  ::close(echo);
}

}  // namespace
}  // namespace tunnelsmith
