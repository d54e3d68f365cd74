// `doctor` against a `serve` that dies or works at the same time, with the built executable on
// 127.0.0.1: serve killed with SIGKILL during a registration names the damage when it starts again
// and `doctor --fix` repairs it; repairs in another process while serve deploys lose nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/db/db_testing.h"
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
using ::testing::HasSubstr;
using testing::ProcessResult;
using testing::Scalar;
using testing::TempDir;

constexpr const char* kRegistrationToken = "doctor-registration-token";

std::string Registration(const std::string& name, const std::string& container) {
  const std::string body = R"({"service_name":")" + name + R"(","container_name":")" + container +
                           R"(","domain":")" + name + R"(.example.com","local_port":8080})";
  return "POST /api/register HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
         std::string(kRegistrationToken) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class DoctorFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ContainerFixture::Supported()) GTEST_SKIP() << "needs root and unshare --mount";
    fixture_.AddContainer("c1");
    fixture_.AddContainer("c2");
    port_ = testing::FreePort();
    std::ofstream(traefik_) << "http:\n  routers: {}\n  services: {}\n";
    config_ = work_.Write(
        "config.yaml", "database:\n  path: " + db_ +
                           "\nport_pool:\n  start: 30000\n  end: 30009\n"
                           "frp:\n  server_addr: 192.0.2.2\n  server_port: 7000\n"
                           "  token: fault-token\ntraefik:\n  config_path: " +
                           traefik_ + "\n  host_ip: 192.0.2.2\nserver:\n  host: 127.0.0.1\n" +
                           "  token: " + kRegistrationToken + "\n  port: " + std::to_string(port_) +
                           "\n");
    ASSERT_EQ(Run({"init"}).status, 0);
  }

  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", config_});
    return testing::RunTunnelsmith(args, fixture_.Options());
  }
  // Starts serve with its pid in pid_ and waits until it listens.
  std::unique_ptr<Child> StartServe() {
    const std::string pidFile = work_.File("pid");
    fs::remove(pidFile);
    auto child = std::make_unique<Child>(
        testing::WithPidFile(pidFile, testing::TunnelsmithArgv({"--config", config_, "serve"})),
        fixture_.Options());
    pid_ = testing::ReadPid(pidFile);
    testing::WaitForListening(port_);
    return child;
  }
  // The lines of a report without the statement trace.
  static std::string Report(const std::string& out) {
    static const std::regex kEntry("\r\n[^\n]*\n[^\n]*\n");
    return std::regex_replace(out, kEntry, "");
  }

  ContainerFixture fixture_;
  TempDir work_;
  std::string db_ = work_.File("tunnelsmith.db");
  std::string traefik_ = work_.File("dynamic.yml");
  std::string config_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(DoctorFaultTest, ServeKilledDuringARegistrationNamesTheDamageAtStartAndDoctorRepairsIt) {
  fixture_.SetDelay(0.5);
  auto serve = StartServe();
  std::thread caller([&] { (void)testing::SendRaw(port_, Registration("s1", "c1"), 20000); });
  for (int i = 0; i < 300; ++i) {
    if (Scalar(db_, "SELECT status FROM ports WHERE service_name = 's1'") == "used") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::kill(pid_, SIGKILL), 0);
  EXPECT_EQ(serve->Wait(), 128 + SIGKILL);
  caller.join();
  // The container command that was running when serve died goes on alone; let it end.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  fixture_.SetDelay(0);

  serve = StartServe();
  serve->WaitForErr("run tunnelsmith doctor --fix\n");
  EXPECT_THAT(testing::StripLogTimes(serve->err()),
              ::testing::ContainsRegex("\n[0-9]+ inconsistenc(y|ies) found; run tunnelsmith "
                                       "doctor --fix\n(Health checks [^\n]*\n)?Starting web server on "));

  ProcessResult fix = Run({"doctor", "--fix"});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  EXPECT_THAT(Report(fix.out),
              HasSubstr("Fixed: stranded-port 30000 s1 c1: port 30000 is used by s1, which is "
                        "not stored; fix: free the port\n"));
  EXPECT_THAT(Report(fix.out), ::testing::EndsWith("\nNo inconsistencies left\n"));
  EXPECT_EQ(Scalar(db_, "SELECT count(*) FROM ports WHERE status = 'used'"), "0");

  // The name and the port are free again for the same registration.
  testing::HttpReply again = Fetch(port_, Registration("s1", "c1"));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Scalar(db_, "SELECT remote_port FROM services WHERE name = 's1'"), "30000");
  ProcessResult check = Run({"doctor"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(Report(check.out), "No inconsistencies found\n");
}

// `doctor --fix` runs again and again in its own process while serve deploys three services into
// two containers; old drift is repaired meanwhile, and every deployment ends whole.
TEST_F(DoctorFaultTest, ConcurrentRepairsWhileServeDeploysLoseNothing) {
  testing::Sql(db_,
               "UPDATE ports SET status = 'used', service_name = 'old', container_name = 'c1', "
               "domain = 'old.example.com' WHERE port = 30009");
  std::ofstream(traefik_) << "http:\n  services:\n    ghost:\n      loadBalancer:\n"
                             "        servers:\n          - url: http://192.0.2.2:30008\n";
  fixture_.SetDelay(0.1);
  auto serve = StartServe();

  const std::pair<std::string, std::string> services[] = {{"s1", "c1"}, {"s2", "c1"}, {"s3", "c2"}};
  std::atomic<int> running = 3;
  std::vector<std::thread> callers;
  std::vector<int> statuses(3);
  for (size_t i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] {
      statuses[i] = Fetch(port_, Registration(services[i].first, services[i].second)).status;
      --running;
    });
  }
  int repairs = 0;
  while (running > 0 || repairs < 2) {
    ProcessResult fix = Run({"doctor", "--fix"});
    EXPECT_TRUE(fix.status == 0 || fix.status == 1) << fix.out << fix.err;
    ++repairs;
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));

  fixture_.SetDelay(0);
  ProcessResult check = Run({"doctor"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(Report(check.out), "No inconsistencies found\n");
  EXPECT_EQ(testing::Sql(db_,
                         "SELECT s.name FROM services s JOIN ports p ON p.port = "
                         "s.remote_port AND p.service_name = s.name AND p.status = 'used' "
                         "ORDER BY s.name"),
            (std::vector<std::string>{"s1", "s2", "s3"}));
  EXPECT_EQ(Scalar(db_, "SELECT count(*) FROM ports WHERE status = 'used'"), "3");
  const std::string ini = fixture_.ReadFile("c1", "/opt/frp/frp_0.52.0_linux_amd64/frpc.ini");
  EXPECT_THAT(ini, HasSubstr("\n[s1]\n"));
  EXPECT_THAT(ini, HasSubstr("\n[s2]\n"));
  EXPECT_THAT(testing::ReadFile(traefik_), ::testing::Not(HasSubstr("ghost")));
}

}  // namespace
}  // namespace tunnelsmith
