// GET /metrics of a running serve: off unless server.metrics says so, a scrape that promtool
// accepts with services in every health state, what the checker and the requests add, the token
// that server.protect_metrics asks for, and the README's alert rules under promtool's own tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/time.h"
#include "internal/db/database.h"
#include "internal/routes/traefik_manager.h"
#include "tests/db/db_testing.h"
#include "tests/support/child.h"
#include "tests/support/container_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

using testing::ContainerFixture;
using ::testing::HasSubstr;
using ::testing::Not;

// promtool, as scripts/setup puts it beside the tests (it is not on PATH: only the tool was taken
// from Debian's package of the Prometheus server), or from PATH.
std::string Promtool() {
  const std::string beside = "/usr/local/lib/tunnelsmith-tests/promtool";
  if (std::filesystem::exists(beside)) return beside;
  testing::ProcessResult which = testing::RunProcess({"sh", "-c", "command -v promtool"});
  return which.status == 0 ? which.out.substr(0, which.out.find('\n')) : "";
}

// Runs promtool with `args`; `input` is its standard input.
testing::ProcessResult RunPromtool(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), Promtool());
  testing::ProcessOptions options;
  options.stdin_text = input;
  return testing::RunProcess(args, options);
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ContainerFixture::Supported()) GTEST_SKIP() << "needs root and unshare --mount";
    if (Promtool().empty()) GTEST_SKIP() << "no promtool: scripts/setup --test fetches it";
    fixture_ = std::make_unique<ContainerFixture>(std::vector<std::string>{"web"});
    fixture_->SetUnitState("web", "frpc", "active");
    auto database = db::NewDatabase(db_path_);
    ASSERT_TRUE(database);
    database_ = std::move(*database);
  }

  void AddService(const std::string& name, uint16_t port, const std::string& state,
                  const std::string& container = "web") {
    db::Service s{.Name = name,
                  .ContainerName = container,
                  .Domain = name + ".example.com",
                  .LocalPort = 8080,
                  .RemotePort = port,
                  .Status = "active",
                  .FRPCStatus = state};
    if (!state.empty()) s.LastCheck = base::Time::Now();
    ASSERT_TRUE(database_.DB->Create(s));
    ASSERT_TRUE(traefik_->AddService(s.Name, s.Domain, port));
  }

  // Starts serve with `settings` below server: and health:, and waits until it listens.
  std::unique_ptr<testing::Child> Serve(const std::string& server, const std::string& health) {
    port_ = testing::FreePort();
    const std::string config = dir_.Write(
        "tunnelsmith.yaml", "database:\n  path: " + db_path_ + "\ntraefik:\n  config_path: " +
                                traefik_path_ + "\n  host_ip: 127.0.0.1\nserver:\n  host: " +
                                "127.0.0.1\n  port: " + std::to_string(port_) + "\n" + server +
                                "health:\n" + health);
    auto serve = std::make_unique<testing::Child>(
        testing::TunnelsmithArgv({"--config", config, "serve"}), fixture_->Options());
    testing::WaitForListening(port_);
    return serve;
  }

  testing::HttpReply Scrape(const std::string& headers = "") {
    return testing::Fetch(port_, testing::Get("/metrics", headers));
  }

  testing::TempDir dir_;
  testing::Capture quiet_;
  std::unique_ptr<ContainerFixture> fixture_;
  std::string db_path_ = dir_.File("tunnelsmith.db");
  std::string traefik_path_ = dir_.Write("traefik.yml", "");
  db::Database database_;
  std::unique_ptr<routes::TraefikManager> traefik_ =
      routes::NewTraefikManager(traefik_path_, "127.0.0.1");
  uint16_t port_ = 0;
};

TEST_F(MetricsTest, OffByDefault) {
  auto serve = Serve("", "  interval: 0\n");
  EXPECT_EQ(Scrape().status, 404);
}

TEST_F(MetricsTest, EveryStateInOneScrapeThatPromtoolAccepts) {
  const std::vector<std::string> states = {
      "running",     "container_down", "frpc_stopped", "tunnel_down",   "app_down", "route_missing",
      "route_error", "exposed",        "cert_invalid", "cert_expiring", ""};
  for (size_t i = 0; i < states.size(); ++i) {
    AddService("svc" + std::to_string(i), static_cast<uint16_t>(20001 + i), states[i]);
  }
  // A name that needs every escape the format has.
  AddService("odd", 20100, "running", "we\"b\\x");
  auto serve = Serve("  metrics: true\n  token: register-secret\n", "  interval: 0\n");

  // A registration that fails (no such container) is counted by its result.
  const std::string body =
      R"({"service_name":"late","container_name":"nosuch","domain":"late.example.com","local_port":80})";
  testing::HttpReply registered = testing::Fetch(
      port_, "POST /api/register HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer register-secret\r\n"
             "Content-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(registered.status, 500) << registered.body;

  testing::HttpReply scrape = Scrape();
  ASSERT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const testing::ProcessResult check = RunPromtool({"check", "metrics"}, scrape.body);
  EXPECT_EQ(check.status, 0) << check.out << check.err << scrape.body;

  EXPECT_THAT(scrape.body, HasSubstr("tunnelsmith_service_state{service=\"svc3\",container=\"web\","
                                     "port=\"20004\",state=\"tunnel_down\"} 1\n"));
  EXPECT_THAT(scrape.body, HasSubstr("tunnelsmith_service_state{service=\"svc3\",container=\"web\","
                                     "port=\"20004\",state=\"running\"} 0\n"));
  EXPECT_THAT(scrape.body, HasSubstr("tunnelsmith_service_state{service=\"svc10\",container="
                                     "\"web\",port=\"20011\",state=\"unknown\"} 1\n"));
  EXPECT_THAT(scrape.body, HasSubstr("container=\"we\\\"b\\\\x\""));
  // Never checked: no age.
  EXPECT_THAT(scrape.body, HasSubstr("tunnelsmith_service_check_age_seconds{service=\"svc0\""));
  EXPECT_THAT(scrape.body,
              Not(HasSubstr("tunnelsmith_service_check_age_seconds{service=\"svc10\"")));
  EXPECT_THAT(scrape.body, HasSubstr("tunnelsmith_pool_size "));
  EXPECT_THAT(scrape.body, HasSubstr("tunnelsmith_registrations_total{result=\"failure\"} 1\n"));
  EXPECT_THAT(scrape.body, HasSubstr("tunnelsmith_registration_duration_seconds_count 1\n"));
  EXPECT_THAT(scrape.body, HasSubstr("tunnelsmith_http_connections_open 1\n"));

  // The first scrape is counted by the second.
  EXPECT_THAT(Scrape().body, HasSubstr("tunnelsmith_http_requests_total{route=\"/metrics\","
                                       "code=\"200\"} 1\n"));
}

TEST_F(MetricsTest, WhatTheCheckerFound) {
  auto app = testing::StandInServer::Http([](const testing::StandInServer::Request&) {
    return testing::StandInServer::Reply{.status = 200, .body = "hello"};
  });
  AddService("shop", app->port(), "");
  auto serve = Serve("  metrics: true\n", "  interval: 1\n  timeout: 1\n");
  serve->WaitForErr("Health of shop: unknown → running: HTTP/1.1 200 OK in ");
  // The round is recorded once it has been stored: the next scrape may come a moment earlier.
  std::string body;
  for (int i = 0; i < 300; ++i) {
    body = Scrape().body;
    if (body.find("tunnelsmith_health_round_duration_seconds_count 0\n") == std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(body, HasSubstr("tunnelsmith_service_probe_latency_seconds{service=\"shop\","
                              "container=\"web\",port=\"" +
                              std::to_string(app->port()) + "\"} "));
  EXPECT_THAT(body, HasSubstr("tunnelsmith_health_probes_total{state=\"running\"} "));
  EXPECT_THAT(body, Not(HasSubstr("tunnelsmith_health_round_duration_seconds_count 0\n")));
}

TEST_F(MetricsTest, ProtectedScrapesWantAReadToken) {
  auto serve = Serve("  metrics: true\n  protect_metrics: true\n  token: admin-secret\n",
                     "  interval: 0\n");
  EXPECT_EQ(Scrape().status, 401);
  EXPECT_EQ(Scrape("Authorization: Bearer wrong\r\n").status, 401);
  EXPECT_EQ(Scrape("Authorization: Bearer admin-secret\r\n").status, 200);
}

// The alert rules the README shows, shipped as config/prometheus-alerts.yml.
TEST(MetricsAlertsTest, RulesPassPromtool) {
  if (Promtool().empty()) GTEST_SKIP() << "no promtool: scripts/setup --test fetches it";
  const std::string rules = testing::TestsDir() + "/../config/prometheus-alerts.yml";
  const testing::ProcessResult check = RunPromtool({"check", "rules", rules});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  const testing::ProcessResult test =
      RunPromtool({"test", "rules", testing::TestsDir() + "/metrics/alerts_test.yml"});
  EXPECT_EQ(test.status, 0) << test.out << test.err;
}

}  // namespace
}  // namespace tunnelsmith
