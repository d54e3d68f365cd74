// `serve` when processes die or callers misbehave, with the built executable on 127.0.0.1: killed
// with SIGKILL while a registration waits in the container, then started again; requests of
// every route during a deployment; and a thousand malformed requests of every kind against a
// running `serve`, which must keep serving with flat memory.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/fault/fault_testing.h"
#include "tests/support/child.h"
#include "tests/support/container_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

namespace fs = std::filesystem;

using testing::Child;
using testing::ContainerFixture;
using testing::Fetch;
using testing::Get;
using ::testing::HasSubstr;
using testing::kEmptyTraefik;
using testing::ProcessResult;
using testing::Scalar;
using testing::TempDir;

class ServeFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ContainerFixture::Supported()) GTEST_SKIP() << "needs root and unshare --mount";
    fixture_.AddContainer("c1");
    port_ = testing::FreePort();
    std::ofstream(traefik_) << kEmptyTraefik;
    config_ = work_.Write("config.yaml",
                          "database:\n  path: " + db_ +
                              "\nport_pool:\n  start: 30000\n  end: 30009\n"
                              "frp:\n  server_addr: 192.0.2.1\n  server_port: 7000\n"
                              "  token: fault-token\ntraefik:\n  config_path: " +
                              traefik_ +
                              "\n  host_ip: 192.0.2.2\nserver:\n"
                              "  host: 127.0.0.1\n  token: fault-registration-token\n  port: " +
                              std::to_string(port_) + "\n");
    ProcessResult init = testing::RunTunnelsmith({"--config", config_, "init"}, fixture_.Options());
    ASSERT_EQ(init.status, 0) << init.err;
  }

  // Starts `tunnelsmith ARGS` with its pid in pid_.
  std::unique_ptr<Child> Start(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--config", config_};
    all.insert(all.end(), args.begin(), args.end());
    const std::string pidFile = work_.File("pid");
    fs::remove(pidFile);
    auto child = std::make_unique<Child>(
        testing::WithPidFile(pidFile, testing::TunnelsmithArgv(all)), fixture_.Options());
    pid_ = testing::ReadPid(pidFile);
    return child;
  }
  std::unique_ptr<Child> StartServe() {
    auto serve = Start({"serve"});
    testing::WaitForListening(port_);
    return serve;
  }

  ContainerFixture fixture_;
  TempDir work_;
  std::string db_ = work_.File("tunnelsmith.db");
  std::string traefik_ = work_.File("dynamic.yml");
  std::string config_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// What an operator finds after the kill, and has to clean up by hand: the port stays taken for
// the service although no service is stored, and the container may hold a half-provisioned frpc.
TEST_F(ServeFaultTest, KilledDuringARegistrationRestartsWithOnlyThePortTaken) {
  fixture_.SetDelay(0.5);
  auto serve = StartServe();
  const std::string body =
      R"({"service_name":"s1","container_name":"c1","domain":"s1.example.com","local_port":8080})";
  const std::string request =
      "POST /api/register HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer fault-registration-token\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::thread caller([&] { (void)testing::SendRaw(port_, request, 20000); });
  // Kill it once the port is taken and the deployment waits in the container.
  for (int i = 0; i < 300; ++i) {
    if (Scalar(db_, "SELECT status FROM ports WHERE service_name = 's1'") == "used") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::kill(pid_, SIGKILL), 0);
  EXPECT_EQ(serve->Wait(), 128 + SIGKILL);
  caller.join();

  EXPECT_EQ(Scalar(db_, "SELECT port || ' ' || status FROM ports WHERE service_name = 's1'"),
            "30000 used");
  EXPECT_EQ(Scalar(db_, "SELECT count(*) FROM services"), "0");
  EXPECT_EQ(Scalar(db_, "SELECT count(*) FROM logs"), "0");
  EXPECT_EQ(testing::ReadFile(traefik_), kEmptyTraefik);

  // Started again, it serves that state as it is.
  fixture_.SetDelay(0);
  serve = StartServe();
  testing::HttpReply stats = Fetch(port_, Get("/api/stats"));
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(stats.body,
            R"({"ports":{"free":9,"reserved":0,"total":10,"used":1},"services":{"active":0,)"
            R"("total":0}})"
            "\n");
  // The name is free again; the stranded port stays taken until someone frees it.
  testing::HttpReply again = Fetch(port_, request);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Scalar(db_, "SELECT remote_port FROM services WHERE name = 's1'"), "30001");
}

// Readers of every route while a deployment in another process changes the database and the
// Traefik file: every request is answered, and the figures only ever show the service absent or
// whole. Under ThreadSanitizer this checks the server's threads too.
TEST_F(ServeFaultTest, ConcurrentRequestsDuringADeploymentAreAllAnswered) {
  auto serve = StartServe();
  fixture_.SetDelay(0.2);
  std::atomic<bool> done = false;
  std::atomic<int> answered = 0;
  std::vector<std::thread> readers;
  // The download is asked for in part: the executable is large, and the point is the threads.
  const std::pair<std::string, int> requests[] = {
      {Get("/api/stats"), 200},
      {Get("/api/services"), 200},
      {Get("/api/ports"), 200},
      {Get("/"), 200},
      {Get("/download/tunnelsmith", "Range: bytes=0-1023\r\n"), 206}};
  for (const auto& [request, status] : requests) {
    readers.emplace_back([&, request, status] {
      while (!done) {
        EXPECT_EQ(Fetch(port_, request).status, status) << request;
        ++answered;
      }
    });
  }
  ProcessResult deploy = testing::RunTunnelsmith(
      {"--config", config_, "deploy", "s1", "-c", "c1", "-d", "s1.example.com", "-p", "8080"},
      fixture_.Options());
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(deploy.status, 0) << deploy.err;
  EXPECT_GT(answered.load(), 5);
  EXPECT_EQ(Fetch(port_, Get("/api/stats")).body,
            R"({"ports":{"free":9,"reserved":0,"total":10,"used":1},"services":{"active":1,)"
            R"("total":1}})"
            "\n");
}

// What a registration request for `name` in c1 looks like on the wire, with the token.
std::string Registration(const std::string& name) {
  const std::string body = R"({"service_name":")" + name + R"(","container_name":"c1","domain":")" +
                           name + R"(.example.com","local_port":8080})";
  return "POST /api/register HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer "
         "fault-registration-token\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Ports taken for a service that is not stored: what an interrupted deployment leaks.
constexpr const char* kStrandedPorts =
    "SELECT count(*) FROM ports WHERE status = 'used' AND service_name NOT IN "
    "(SELECT name FROM services)";

// A stop of the service (SIGTERM) while a registration waits in the container: serve takes no
// new connections, lets the deployment finish and answers it, says that it stopped and exits 0.
TEST_F(ServeFaultTest, TerminatedDuringARegistrationFinishesItBeforeExiting) {
  fixture_.SetDelay(0.3);
  auto serve = StartServe();
  std::string reply;
  std::thread caller([&] { reply = testing::SendRaw(port_, Registration("s1"), 60000); });
  for (int i = 0; i < 300; ++i) {
    if (Scalar(db_, "SELECT status FROM ports WHERE service_name = 's1'") == "used") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  serve->WaitForErr("Received SIGTERM");
  EXPECT_THROW(testing::HttpConnection late(port_), std::runtime_error) << "still accepting";
  EXPECT_EQ(serve->Wait(), 0);
  caller.join();

  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, HasSubstr("Connection: close\r\n"));
  const std::string log = testing::StripLogTimes(serve->err());
  EXPECT_THAT(log, HasSubstr("\nReceived SIGTERM: no new connections are accepted; waiting for the "
                             "requests in progress (a second signal stops at once)\n"));
  EXPECT_THAT(log, ::testing::EndsWith("\nRegistration successful: s1 -> https://s1.example.com "
                                       "(port 30000)\nWeb server stopped\n"));
  EXPECT_EQ(Scalar(db_, kStrandedPorts), "0");
  EXPECT_EQ(Scalar(db_, "SELECT count(*) FROM services WHERE name = 's1'"), "1");
}

// deploy on the command line, interrupted: the first signal lets the deployment run to its end
// (the container commands are not the ones interrupted here), the second ends it at once.
TEST_F(ServeFaultTest, InterruptedDeployFinishesUnlessInterruptedTwice) {
  fixture_.SetDelay(0.3);
  struct Case {
    std::string name;
    std::vector<int> signals;
    int status;
  } cases[] = {
      {"s1", {SIGINT}, 0},
      {"s2", {SIGTERM, SIGINT}, 128 + SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto deploy =
        Start({"deploy", c.name, "-c", "c1", "-d", c.name + ".example.com", "-p", "8080"});
    for (int i = 0; i < 300; ++i) {
      if (Scalar(db_, "SELECT status FROM ports WHERE service_name = '" + c.name + "'") == "used") {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int signal : c.signals) {
      ASSERT_EQ(::kill(pid_, signal), 0);
      if (signal == c.signals.front()) deploy->WaitForErr("Received SIG");
    }
    EXPECT_EQ(deploy->Wait(), c.status) << deploy->err();
    if (c.status == 0) {
      EXPECT_THAT(testing::ReadFile(work_.File("pid.out")),
                  HasSubstr("✓ Service deployed successfully!"));
    }
  }
  EXPECT_EQ(Scalar(db_, "SELECT count(*) FROM services WHERE name = 's1'"), "1");
}

// The processes started for the stand-in containers of this test that are still alive (their
// environment names the test root), after waiting up to 10 s for killed ones to go.
std::vector<std::string> LeftInContainers(const std::string& root) {
  const std::string marker = "TUNNELSMITH_TEST_ROOT=" + root + '\0';
  std::vector<std::string> left;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    left.clear();
    for (const testing::ProcessView& process : testing::LiveProcesses()) {
      if (process.environ.find(marker) != std::string::npos) left.push_back(process.pid);
    }
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return left;
}

// A second signal ends the command at once, and with it every container command it was running
// (they run in process groups of their own, which the terminal's signal does not reach): here an
// installation whose download never ends.
TEST_F(ServeFaultTest, ASecondSignalKillsTheContainerCommandsUnderWay) {
  fixture_.AddContainer("c2");
  fixture_.HangDownloads();
  auto deploy = Start({"deploy", "s9", "-c", "c2", "-d", "s9.example.com", "-p", "8080"});
  for (int i = 0; i < 1000 && fixture_.Downloads("c2").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(fixture_.Downloads("c2").size(), 1u) << "the download never started";
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  deploy->WaitForErr("Received SIGINT");
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  EXPECT_EQ(deploy->Wait(), 128 + SIGINT) << deploy->err();
  EXPECT_EQ(LeftInContainers(fixture_.root()), std::vector<std::string>{});
}

// Callers without the registration token that send large bodies cost the server nothing that
// lasts: each is answered 401 on its header and let go, and no body is kept in memory.
TEST_F(ServeFaultTest, TokenlessClientsSendingLargeBodiesLeaveMemoryFlat) {
  // Every client comes from 127.0.0.1: raise its cap so that all of them reach the server.
  std::ofstream(config_, std::ios::app) << "  max_connections_per_client: 1000\n";
  auto serve = StartServe();
  for (int i = 0; i < 20; ++i) (void)Fetch(port_, Get("/api/stats"));
  const long before = testing::ResidentKb(pid_);

  constexpr int kClients = 500;
  constexpr size_t kAnnounced = 1 << 20;  // the most a registration may send
  constexpr size_t kSent = 512 << 10;     // what each client sends of it
  const std::string head =
      "POST /api/register HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(kAnnounced) + "\r\n\r\n";
  const std::string chunk(64 << 10, ' ');
  struct Client {
    int fd = -1;
    size_t sent = 0;  // of the body
    std::string reply;
    bool done = false;
  };
  std::vector<Client> clients(kClients);
  for (Client& c : clients) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(c.fd, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
  }
  long peak = before;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int open = kClients; open > 0 && std::chrono::steady_clock::now() < until;) {
    std::vector<pollfd> polled;
    for (const Client& c : clients) {
      if (!c.done)
        polled.push_back({c.fd, static_cast<short>(POLLIN | (c.sent < kSent ? POLLOUT : 0)), 0});
    }
    ::poll(polled.data(), polled.size(), 100);
    for (Client& c : clients) {
      if (c.done) continue;
      if (c.sent < kSent) {
        const ssize_t n =
            ::send(c.fd, chunk.data(), std::min(chunk.size(), kSent - c.sent), MSG_NOSIGNAL);
        if (n > 0) c.sent += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN) c.sent = kSent;  // the server let go of it
      }
      char buffer[4096];
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) c.reply.append(buffer, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        c.done = true;
        --open;
      }
    }
    peak = std::max(peak, testing::ResidentKb(pid_));
  }
  int refused = 0;
  for (Client& c : clients) {
    refused += c.reply.starts_with("HTTP/1.1 401 Unauthorized\r\n");
    ::close(c.fd);
  }
  EXPECT_EQ(refused, kClients);
  EXPECT_EQ(Fetch(port_, Get("/api/stats")).status, 200);
  // Keeping the bodies would take 250 MB; a sanitizer keeps freed memory resident on purpose.
  if (!kSanitized) {
    EXPECT_LT(peak - before, 48 << 10)
        << "resident memory grew from " << before << " kB to " << peak << " kB";
  }
}

// Requests that are wrong in every layer: bytes that are no HTTP, broken request lines and
// headers, lying or conflicting lengths, broken chunking, bodies cut short, paths, ranges and
// dates that do not parse, JSON that does not decode.
std::vector<std::string> MalformedRequests() {
  const std::string big(70000, 'a');
  auto post = [](const std::string& body) {
    return "POST /api/register HTTP/1.1\r\nHost: t\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  std::vector<std::string> r = {
      std::string("\x00\x01\x02\xff\xfe garbage\r\n\r\n", 18),
      "\r\n\r\n",
      "GET\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET  /  HTTP/1.1\r\nHost: t\r\n\r\n",
      "/ GET HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\nHost : t\r\n\r\n",
      "GET / HTTP/1.1\r\n X-Folded: v\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n",
      "GET /" + big + " HTTP/1.1\r\nHost: t\r\n\r\n",
      "POST /api/register HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n",
      "POST /api/register HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n",
      "POST /api/register HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999\r\n\r\n",
      "POST /api/register HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n{}",
      "POST /api/register HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n",
      "POST /api/register HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "ffffffffffffffffff\r\n{}\r\n",
      "POST /api/register HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      "POST /api/register HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n{\"service_",
      "POST /api/register HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n" + big,
      post("{"),
      post(std::string(5000, '[')),
      post(R"({"service_name":"\ud800","local_port":1e400})"),
      post("{\"service_name\":\"\xff\xfe\"}"),
      post(R"({"service_name":"a\nb","container_name":"c","domain":"d","local_port":1})"),
      "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /% HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /../../../etc/passwd HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /download/%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET http://other/api/stats HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET * HTTP/1.1\r\nHost: t\r\n\r\n",
      "CONNECT t:443 HTTP/1.1\r\nHost: t\r\n\r\n",
      std::string("GET /a\0b HTTP/1.1\r\nHost: t\r\n\r\n", 31),
      "GET /download/tunnelsmith HTTP/1.1\r\nHost: t\r\nRange: bytes=99999999999999999999-\r\n\r\n",
      "GET /download/tunnelsmith HTTP/1.1\r\nHost: t\r\nRange: bytes=-0,5-1,,=\r\n\r\n",
      "GET /download/tunnelsmith HTTP/1.1\r\nHost: t\r\nRange: bytes=" + std::string(3000, '0') +
          "-1\r\n\r\n",
      "GET /download/tunnelsmith HTTP/1.1\r\nHost: t\r\nIf-Modified-Since: yesterday\r\n"
      "If-Range: \"x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
      "GET / HTTP/1.0\r\n\r\n",
      "GET /api/stats HTTP/1.1\r\nHost: t\r\n",  // never finished
  };
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 2000; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  r.push_back(many + "\r\n");
  return r;
}

TEST_F(ServeFaultTest, AThousandMalformedRequestsLeaveItServingWithFlatMemory) {
  auto serve = StartServe();
  const std::vector<std::string> requests = MalformedRequests();
  int sent = 0;
  auto send = [&](int count) {
    for (int i = 0; i < count; ++i, ++sent) {
      (void)testing::SendRaw(port_, requests[sent % requests.size()], 2000);
    }
  };
  // The first round warms the allocator and the thread stacks; after that nothing may grow.
  send(200);
  const long warm = testing::ResidentKb(pid_);
  send(800);
  const long after = testing::ResidentKb(pid_);
  EXPECT_EQ(Fetch(port_, Get("/api/stats")).status, 200);
  EXPECT_EQ(::kill(pid_, 0), 0) << "serve is gone";
  EXPECT_GT(warm, 0);
  // A sanitizer's quarantine keeps freed memory resident on purpose, so only a plain build can
  // show that nothing grows.
  if (!kSanitized) {
    EXPECT_LT(after - warm, 4096) << "resident memory grew from " << warm << " kB to " << after
                                  << " kB";
  }
}

}  // namespace
}  // namespace tunnelsmith
