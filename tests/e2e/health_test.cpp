// Health checks end to end: the built executable (`check`, and the checker inside `serve`)
// against stand-in containers, a real SQLite file, a real Traefik file and real sockets, with
// each piece on the path of a request broken for real: a missing container, frpc failed in its
// container, nothing on the public port, a port that accepts and closes, a tarpit, a route
// removed or changed, Traefik's API reporting the router disabled, and certificates from a test
// authority that are expired, for another name or about to expire.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/database.h"
#include "internal/health/probes.h"
#include "internal/routes/redis_route_store.h"
#include "internal/routes/traefik_manager.h"
#include "tests/db/db_testing.h"
#include "tests/fault/fault_testing.h"
#include "tests/support/child.h"
#include "tests/support/container_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

using testing::ContainerFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ProcessResult;
using testing::Sql;
using testing::StandInServer;
using ::testing::StartsWith;
using testing::WithoutTrace;
using Json = nlohmann::json;

// An application that answers every request.
std::unique_ptr<StandInServer> App() {
  return StandInServer::Http([](const StandInServer::Request&) {
    return StandInServer::Reply{.status = 200, .body = "hello", .content_type = "text/plain"};
  });
}

std::string Stamp(std::chrono::system_clock::duration from_now) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
  return text;
}

void WaitForTcp(const std::string& address, uint16_t port) {
  for (int i = 0; i < 3000; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "nothing listens on " << address << ":" << port;
}

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ContainerFixture::Supported()) GTEST_SKIP() << "needs root and unshare --mount";
    fixture_ = std::make_unique<ContainerFixture>(std::vector<std::string>{"web", "broken"});
    fixture_->SetUnitState("web", "frpc", "active");
    fixture_->SetUnitState("broken", "frpc", "failed");
    auto database = db::NewDatabase(db_path_);
    ASSERT_TRUE(database);
    database_ = std::move(*database);
  }

  // A stored service with its route, as a deployment leaves them.
  void AddService(const std::string& name, const std::string& container, uint16_t port,
                  const std::string& domain = "") {
    db::Service s{.Name = name,
                  .ContainerName = container,
                  .Domain = domain.empty() ? name + ".example.com" : domain,
                  .LocalPort = 8080,
                  .RemotePort = port,
                  .Status = "active"};
    ASSERT_TRUE(database_.DB->Create(s));
    ASSERT_TRUE(traefik_->AddService(s.Name, s.Domain, port));
  }

  std::string Config(const std::string& extra) {
    return dir_.Write("tunnelsmith.yaml", "database:\n  path: " + db_path_ +
                                              "\ntraefik:\n  config_path: " + traefik_path_ +
                                              "\n  host_ip: 127.0.0.1\n" + extra);
  }

  // Runs tunnelsmith with the stand-in containers; with `hosts`, in a mount namespace of its own
  // whose /etc/hosts holds those lines, so that test domains resolve to local TLS servers.
  ProcessResult Run(const std::string& config, std::vector<std::string> args,
                    const std::string& hosts = "") {
    args.insert(args.begin(), {"--config", config});
    if (hosts.empty()) return testing::RunTunnelsmith(args, fixture_->Options());
    std::vector<std::string> argv = {"unshare",
                                     "--mount",
                                     "--propagation",
                                     "private",
                                     "--",
                                     "bash",
                                     "-c",
                                     "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                                     dir_.Write("hosts", hosts),
                                     testing::TunnelsmithBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProcess(argv, fixture_->Options());
  }

  testing::TempDir dir_;
  testing::Capture quiet_;  // this process's statement trace
  std::unique_ptr<ContainerFixture> fixture_;
  std::string db_path_ = dir_.File("tunnelsmith.db");
  std::string traefik_path_ = dir_.Write("traefik.yml", "");
  db::Database database_;
  std::unique_ptr<routes::TraefikManager> traefik_ =
      routes::NewTraefikManager(traefik_path_, "127.0.0.1");
};

// Local TLS servers on port 443 of their own loopback addresses, with certificates from a test
// authority made by openssl for this run.
class TlsServers {
 public:
  struct Site {
    std::string name;  // the certificate's file name
    std::string domain;
    std::string dns;  // the name the certificate is for
    std::string start, end;
  };

  TlsServers(const std::string& dir, const std::vector<Site>& sites) : dir_(dir) {
    std::vector<std::string> argv = {"bash", testing::TestsDir() + "/fixtures/health/make_certs.sh",
                                     dir};
    for (const Site& s : sites) argv.push_back(s.name + ":" + s.dns + ":" + s.start + ":" + s.end);
    ProcessResult made = testing::RunProcess(argv);
    if (made.status != 0) throw std::runtime_error("make_certs.sh: " + made.err);
    // A /24 of the loopback range picked at random, so that parallel runs do not meet.
    std::mt19937 random(std::random_device{}());
    const std::string net =
        "127." + std::to_string(10 + random() % 240) + "." + std::to_string(random() % 250) + ".";
    for (size_t i = 0; i < sites.size(); ++i) {
      const std::string address = net + std::to_string(i + 1);
      hosts_ += address + " " + sites[i].domain + "\n";
      servers_.push_back(std::make_unique<testing::Child>(std::vector<std::string>{
          "openssl", "s_server", "-quiet", "-www", "-accept", address + ":443", "-cert",
          dir + "/" + sites[i].name + ".pem", "-key", dir + "/" + sites[i].name + ".key"}));
      WaitForTcp(address, 443);
    }
  }

  std::string ca() const { return dir_ + "/ca.pem"; }
  const std::string& hosts() const { return hosts_; }

 private:
  std::string dir_;
  std::string hosts_;
  std::vector<std::unique_ptr<testing::Child>> servers_;
};

// One run of `check --json` over services each broken at another piece; every state of the
// table comes out with the detail of what was seen.
TEST_F(HealthTest, EachBrokenPieceGivesItsState) {
  const auto day = std::chrono::hours(24);
  TlsServers tls(
      dir_.File("tls"),
      {{"valid", "healthy.health.test", "healthy.health.test", Stamp(-day), Stamp(90 * day)},
       {"expired", "expired.health.test", "expired.health.test", "20200101000000Z",
        "20200201000000Z"},
       {"other", "othername.health.test", "someone-else.health.test", Stamp(-day), Stamp(90 * day)},
       {"expiring", "expiring.health.test", "expiring.health.test", Stamp(-day), Stamp(5 * day)}});

  auto app = App();
  auto closing = StandInServer::AcceptAndClose();
  auto tarpit = StandInServer::Tarpit();
  auto api = StandInServer::Http([](const StandInServer::Request& r) {
    if (r.target == "/api/http/routers/disabled@file") {
      return StandInServer::Reply{
          .body = R"({"name":"disabled@file","status":"disabled",)"
                  R"("error":["the service \"disabled@file\" does not exist"]})"};
    }
    return StandInServer::Reply{.body = R"({"status":"enabled","using":["websecure"]})"};
  });

  struct Case {
    std::string name;
    std::string container;
    uint16_t port;
    std::string domain;
    std::string state;
    std::string detail;  // a part of it
  };
  const Case cases[] = {
      {"gone", "missing", app->port(), "", "container_down",
       "Error: Failed to fetch instance \"missing\" in project \"default\": Instance not found "
       "(exit status 1)"},
      {"frpcfailed", "broken", app->port(), "", "frpc_stopped", "failed"},
      {"noport", "web", testing::ClosedPort(), "", "tunnel_down", "refused"},
      {"noapp", "web", closing->port(), "", "app_down",
       "connection closed without an HTTP status line"},
      {"tarpit", "web", tarpit->port(), "", "app_down", "no HTTP status line within 1 s"},
      {"noroute", "web", app->port(), "", "route_missing",
       "router noroute is missing from the Traefik file"},
      {"otherbackend", "web", app->port(), "", "route_missing",
       "service otherbackend sends to \"http://127.0.0.1:1\", want \"http://127.0.0.1:"},
      {"disabled", "web", app->port(), "", "route_error",
       "Traefik reports router disabled@file disabled: the service \"disabled@file\" does not "
       "exist"},
      {"expired", "web", app->port(), "expired.health.test", "cert_invalid",
       "certificate has expired"},
      {"othername", "web", app->port(), "othername.health.test", "cert_invalid",
       "no alternative certificate subject name matches"},
      {"expiring", "web", app->port(), "expiring.health.test", "cert_expiring",
       "the certificate expires on "},
      {"healthy", "web", app->port(), "healthy.health.test", "running", "HTTP/1.1 200 OK in "},
  };
  for (const Case& c : cases) AddService(c.name, c.container, c.port, c.domain);
  ASSERT_TRUE(traefik_->RemoveService("noroute"));
  ASSERT_TRUE(traefik_->AddService("otherbackend", "otherbackend.example.com", 1));

  const std::string config =
      Config("  api_url: http://127.0.0.1:" + std::to_string(api->port()) +
             "/\nhealth:\n  timeout: 1\n  tls: true\n  ca_file: " + tls.ca() + "\n");
  ProcessResult run = Run(config, {"check", "--json"}, tls.hosts());
  EXPECT_EQ(run.status, 1) << run.err;

  // Standard output is one JSON document; the trace went to standard error.
  const Json reply = Json::parse(run.out);
  EXPECT_THAT(run.err, HasSubstr("SELECT * FROM `services`"));
  std::map<std::string, Json> byName;
  for (const Json& r : reply.at("results")) byName[r.at("name")] = r;
  ASSERT_EQ(byName.size(), std::size(cases)) << run.out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json& r = byName[c.name];
    EXPECT_EQ(r.at("state"), c.state);
    EXPECT_THAT(r.at("detail").get<std::string>(), HasSubstr(c.detail));
    EXPECT_THAT(r.at("checked_at").get<std::string>(),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T.*"));
    // A latency exists once the application answered.
    const bool answered = c.state != "container_down" && c.state != "frpc_stopped" &&
                          c.state != "tunnel_down" && c.state != "app_down";
    EXPECT_EQ(r.at("latency_ms").is_number(), answered);
    // Stored: the state and time on the record, one row of history, one audit entry.
    EXPECT_THAT(Sql(db_path_,
                    "SELECT f_rpc_status, last_check IS NOT NULL FROM services WHERE "
                    "name = '" +
                        c.name + "'"),
                ElementsAre(c.state + "|1"));
    EXPECT_THAT(Sql(db_path_,
                    "SELECT h.name FROM health_results c JOIN health_states h ON h.code = "
                    "c.state JOIN services s ON s.id = c.service_id WHERE s.name = '" +
                        c.name + "'"),
                ElementsAre(c.state));
    EXPECT_THAT(
        Sql(db_path_,
            "SELECT l.action, l.status, l.message FROM logs l JOIN services s "
            "ON s.id = l.service_id WHERE s.name = '" +
                c.name + "'"),
        ElementsAre(StartsWith("health|" + std::string(c.state == "running" ? "ok" : "error") +
                               "|unknown → " + c.state + ": ")));
  }
  // The container was asked once for both of its services' frpc, not once per service.
  const auto calls = fixture_->SystemctlCalls("web");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "is-active frpc"), 1);
}

// What a command printed once the statement trace is taken out of standard output.
// `check` after a real deployment: a table like list's, exit 0 only while every checked service
// runs, unknown names refused before anything is checked, --json alone on standard output.
// With the routes in Redis, the route probe reads Redis, not the Traefik file, and Traefik's API
// is asked about the routers of its Redis provider.
TEST_F(HealthTest, RoutesInRedisAreProbedThere) {
  testing::RedisServer redis;
  auto routes = routes::NewRedisRouteStore({.addr = redis.Address()}, "127.0.0.1");
  auto app = App();
  std::mutex mu;
  std::vector<std::string> asked;
  auto api = StandInServer::Http([&](const StandInServer::Request& r) {
    std::lock_guard lock(mu);
    asked.push_back(r.target);
    return StandInServer::Reply{.body = R"({"status":"enabled","using":["websecure"]})"};
  });
  for (const std::string name : {"healthy", "noroute"}) {
    AddService(name, "web", app->port());  // the file holds both
    ASSERT_TRUE(routes->AddService(name, name + ".example.com", app->port()));
  }
  ASSERT_TRUE(routes->RemoveService("noroute"));

  ProcessResult run = Run(Config("  provider: redis\n  redis:\n    addr: " + redis.Address() +
                                 "\n  api_url: http://127.0.0.1:" + std::to_string(api->port()) +
                                 "\nhealth:\n  timeout: 1\n"),
                          {"check", "--json"});
  EXPECT_EQ(run.status, 1) << run.err;
  const Json reply = Json::parse(run.out);
  std::map<std::string, Json> byName;
  for (const Json& r : reply.at("results")) byName[r.at("name")] = r;
  ASSERT_EQ(byName.size(), 2u) << run.out;
  EXPECT_EQ(byName["healthy"].at("state"), "running") << run.out;
  EXPECT_EQ(byName["noroute"].at("state"), "route_missing");
  EXPECT_THAT(byName["noroute"].at("detail").get<std::string>(),
              HasSubstr("router noroute is missing from Redis at " + redis.Address()));
  std::lock_guard lock(mu);
  EXPECT_THAT(asked, ::testing::Contains("/api/http/routers/healthy@redis"));
}

TEST_F(HealthTest, CheckPrintsATableAndExitsByState) {
  auto app = App();
  const std::string port = std::to_string(app->port());
  const std::string config = Config("port_pool:\n  start: " + port + "\n  end: " + port +
                                    "\nfrp:\n  server_addr: 127.0.0.1\n  server_port: 7000\n"
                                    "  token: s3cret\nhealth:\n  timeout: 1\n");
  ASSERT_EQ(Run(config, {"init"}).status, 0);
  ProcessResult deploy =
      Run(config, {"deploy", "shop", "-c", "web", "-d", "shop.example.com", "-p", "8080"});
  ASSERT_EQ(deploy.status, 0) << deploy.err;

  ProcessResult all = Run(config, {"check"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_THAT(WithoutTrace(all.out),
              ::testing::MatchesRegex(
                  "\nNAME            STATE           LATENCY    DETAIL\n-{80}\n"
                  "shop            running         [0-9]+ ms +HTTP/1\\.1 200 OK in [0-9]+ ms\n"
                  "\nChecked: 1 services, 1 running\n"));
  EXPECT_THAT(all.out, HasSubstr("UPDATE `services` SET `f_rpc_status`=\"running\""));

  const size_t asked = fixture_->SystemctlCalls("web").size();
  ProcessResult unknown = Run(config, {"check", "shop", "nope", "other"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(testing::StripLogTimes(unknown.err),
              HasSubstr("Failed to check services: unknown services: \"nope\", \"other\"\n"));
  EXPECT_EQ(fixture_->SystemctlCalls("web").size(), asked);

  fixture_->SetUnitState("web", "frpc", "inactive");
  ProcessResult stopped = Run(config, {"check", "shop"});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_THAT(WithoutTrace(stopped.out),
              HasSubstr("\nshop            frpc_stopped    -          inactive\n"));
  EXPECT_THAT(testing::StripLogTimes(stopped.err),
              HasSubstr("Health of shop: running → frpc_stopped: inactive\n"));

  // With database.trace off the trace is gone from both streams.
  const std::string quiet = Config("health:\n  timeout: 1\ndatabase.trace: false\n");
  ProcessResult json = Run(quiet, {"check", "--json"});
  EXPECT_EQ(json.status, 1);
  const Json reply = Json::parse(json.out);
  ASSERT_EQ(reply.at("results").size(), 1u);
  EXPECT_EQ(reply["results"][0]["name"], "shop");
  EXPECT_EQ(reply["results"][0]["state"], "frpc_stopped");
  EXPECT_TRUE(reply["results"][0]["latency_ms"].is_null());
  EXPECT_THAT(json.err, ::testing::Not(HasSubstr("SELECT")));
}

// The checker inside `serve`: the first round right after start-up, one every second after
// that; each change is logged and audited, a change between two known states goes to the
// webhook (which fails twice and is retried), and the history is served by the API.
TEST_F(HealthTest, ServeChecksAndReportsChanges) {
  auto app = App();
  const uint16_t app_port = app->port();
  std::atomic<int> posts{0};
  auto hook = StandInServer::Http([&posts](const StandInServer::Request&) {
    return StandInServer::Reply{.status = ++posts <= 2 ? 503 : 204};
  });
  AddService("shop", "web", app_port);
  const uint16_t port = testing::FreePort();
  const std::string config =
      Config("server:\n  host: 127.0.0.1\n  port: " + std::to_string(port) +
             "\nhealth:\n  interval: 1\n  timeout: 1\n  webhook: http://127.0.0.1:" +
             std::to_string(hook->port()) + "/hook\n");
  testing::Child serve(testing::TunnelsmithArgv({"--config", config, "serve"}),
                       fixture_->Options());
  serve.WaitForErr("Health of shop: unknown → running: HTTP/1.1 200 OK in ");
  app.reset();  // nothing listens on the public port any more
  const std::string refused = "connection to 127.0.0.1:" + std::to_string(app_port) + " refused";
  serve.WaitForErr("Health of shop: running → tunnel_down: " + refused);

  for (int i = 0; i < 3000 && hook->requests().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto requests = hook->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/hook");
    EXPECT_THAT(r.head, HasSubstr("Content-Type: application/json"));
    EXPECT_EQ(r.body, requests[0].body);
  }
  EXPECT_THAT(
      requests[0].body,
      ::testing::MatchesRegex("\\{\"service\":\"shop\",\"old_state\":\"running\","
                              "\"new_state\":\"tunnel_down\",\"detail\":\"" +
                              refused + "\",\"time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[^\"]+\"\\}"));

  EXPECT_THAT(Sql(db_path_, "SELECT action, status, message FROM logs ORDER BY id"),
              ElementsAre(StartsWith("health|ok|unknown → running: HTTP/1.1 200 OK in "),
                          "health|error|running → tunnel_down: " + refused));

  testing::HttpReply checks = testing::Fetch(port, testing::Get("/api/services/shop/checks"));
  EXPECT_EQ(checks.status, 200);
  EXPECT_EQ(checks.Header("Content-Type"), "application/json");
  EXPECT_THAT(checks.body,
              ::testing::MatchesRegex("\\{\"checks\":\\[\\{\"checked_at\":\"[^\"]+\",\"state\":"
                                      "\"running\",\"detail\":\"HTTP/1\\.1 200 OK in [0-9]+ "
                                      "ms\",\"latency_ms\":[0-9]+\\},.*\\],\"success\":true\\}\n"));
  const Json history = Json::parse(checks.body)["checks"];
  EXPECT_EQ(history.back()["state"], "tunnel_down");
  EXPECT_TRUE(history.back()["latency_ms"].is_null());
  // The day's bars: both results in the last slot, in the order seen, the last result's detail.
  EXPECT_EQ(
      testing::Fetch(port, testing::Get("/api/history")).body,
      "{\"services\":{\"shop\":{\"last\":{\"detail\":\"" + refused +
          "\",\"state\":\"tunnel_down\"},\"slots\":[" +
          [] {
            std::string empty;
            for (int i = 0; i < 47; ++i) empty += "[],";
            return empty;
          }() +
          "[\"running\",\"tunnel_down\"]]}},\"slot_seconds\":1800,\"success\":true}\n");

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"/api/services/nope/checks", 404,
            "{\"error\":\"service not found: nope\",\"success\":false}\n"},
           {"/api/services/shop/checks?hours=0", 400,
            "{\"error\":\"invalid hours \\\"0\\\": want a whole number from 1 to 8760\","
            "\"success\":false}\n"},
           {"/api/services/shop/checks?hours=1", 200, ""},
           {"/api/services/", 404, "404 page not found\n"},
           // One service is a route of the management API now.
           {"/api/services/shop", 200, ""},
       }) {
    SCOPED_TRACE(c.target);
    testing::HttpReply reply = testing::Fetch(port, testing::Get(c.target));
    EXPECT_EQ(reply.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

// One deadline for a whole check: a container probe that takes most of health.timeout leaves the
// application only the rest of it, so a check never holds its place for one time-out per probe.
TEST_F(HealthTest, TheProbesOfOneCheckShareOneTimeOut) {
  auto slowApp = StandInServer::Http([](const StandInServer::Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return StandInServer::Reply{.status = 200, .body = "late", .content_type = "text/plain"};
  });
  AddService("late", "web", slowApp->port());
  fixture_->SetDelay(2);  // each container command first sleeps 2 s
  ProcessResult checked = Run(Config("health:\n  timeout: 4\n"), {"check", "--json"});
  EXPECT_EQ(checked.status, 1) << checked.out;
  const Json reply = Json::parse(checked.out);
  ASSERT_EQ(reply.at("results").size(), 1u);
  EXPECT_EQ(reply["results"][0]["state"], "app_down");
  EXPECT_EQ(reply["results"][0]["detail"], "no HTTP status line within 4 s");
}

// Whether a process runs with `text` in its command line under the stand-ins of `fixture` (its
// environment names the fixture's test root), so that other tests' processes never count.
bool Running(const std::string& text, const ContainerFixture& fixture) {
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string root = std::string("TUNNELSMITH_TEST_ROOT=") + fixture.root() + '\0';
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    if (read(entry.path() / "cmdline").find(text) == std::string::npos) continue;
    if (read(entry.path() / "environ").find(root) != std::string::npos) return true;
  }
  return false;
}

// A stop of serve while a round waits for a container: the container probe is ended with the
// round, instead of its command running on to the end of its time-out.
TEST_F(HealthTest, TerminatedServeEndsTheContainerProbeInProgress) {
  auto app = App();
  AddService("waiting", "web", app->port());
  fixture_->SetDelay(20);  // the probe's command would run only after 20 s
  const uint16_t port = testing::FreePort();
  // The start-up check's container commands end after a second; the probe's would not.
  const std::string config = Config("server:\n  host: 127.0.0.1\n  port: " + std::to_string(port) +
                                    "\nincus:\n  timeout: 1\nhealth:\n  timeout: 600\n");
  const std::string pidFile = dir_.File("serve.pid");
  testing::Child serve(
      testing::WithPidFile(pidFile, testing::TunnelsmithArgv({"--config", config, "serve"})),
      fixture_->Options());
  const pid_t pid = testing::ReadPid(pidFile);
  serve.WaitForErr("Health checks every");
  const std::string probe(health::kFrpcStateCommand);
  for (int i = 0; i < 3000 && !Running(probe, *fixture_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Running(probe, *fixture_)) << "the round never reached the container probe";
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(serve.Wait(), 0);
  EXPECT_THAT(testing::StripLogTimes(serve.err()), ::testing::EndsWith("Web server stopped\n"));
  // Killed while it slept: systemctl never ran in the container.
  EXPECT_THAT(fixture_->SystemctlCalls("web"), ::testing::IsEmpty());
  EXPECT_FALSE(Running(probe, *fixture_));
  EXPECT_THAT(Sql(db_path_, "SELECT f_rpc_status FROM services"), ElementsAre(""));
}

// A stop of serve while a round waits on a tarpit: the round gives up at once instead of waiting
// out its ten-minute time-out, and serve ends as it always does.
TEST_F(HealthTest, TerminatedServeStopsARoundInProgress) {
  auto tarpit = StandInServer::Tarpit();
  AddService("slow", "web", tarpit->port());
  const uint16_t port = testing::FreePort();
  const std::string config = Config("server:\n  host: 127.0.0.1\n  port: " + std::to_string(port) +
                                    "\nhealth:\n  timeout: 600\n");
  const std::string pidFile = dir_.File("serve.pid");
  testing::Child serve(
      testing::WithPidFile(pidFile, testing::TunnelsmithArgv({"--config", config, "serve"})),
      fixture_->Options());
  const pid_t pid = testing::ReadPid(pidFile);
  for (int i = 0; i < 3000 && tarpit->held() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(tarpit->held(), 1u) << "the round never reached the application probe";
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(serve.Wait(), 0);
  EXPECT_THAT(testing::StripLogTimes(serve.err()), ::testing::EndsWith("Web server stopped\n"));
  // The round was dropped, not stored half done.
  EXPECT_THAT(Sql(db_path_, "SELECT f_rpc_status FROM services"), ElementsAre(""));
}

}  // namespace
}  // namespace tunnelsmith
