// Every service's day as the landing page's bars draw it, read in one statement.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/db/database.h"
#include "internal/health/monitor.h"
#include "internal/health/probes.h"
#include "internal/routes/route_store.h"
#include "tests/db/db_testing.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith::health {
namespace {

// Probes where frpc runs in the containers named "up*" and every application answers.
class HalfUpProbes : public Probes {
 public:
  base::Result<std::string> FrpcState(const std::string& container, Deadline) override {
    if (container.starts_with("up")) return std::string("active");
    return base::Fail("container " + container + " is gone");
  }
  AppAnswer App(const std::string&, int64_t, const std::string&, Deadline) override {
    return {AppAnswer::Stage::kAnswered, "HTTP/1.1 200 OK", 3};
  }
  bool Accepts(const std::string&, int64_t, Deadline) override { return false; }
  std::optional<std::string> TraefikRouter(const std::string&, Deadline) override {
    return std::nullopt;
  }
  TlsAnswer Tls(const std::string&, Deadline) override { return {}; }
};

// A round's results are written many services to a statement: each service still gets its own
// state and the round's time, keeps the time its deployment last changed, and gets one row of
// history, across the statements' boundaries and for every state of the round.
TEST(MonitorStoreTest, EveryServiceGetsItsOwnStateAndKeepsItsTime) {
  testing::TempDir dir;
  testing::Capture quiet;  // the statement trace
  auto database = db::NewDatabase(dir.File("store.db"));
  ASSERT_TRUE(database);
  const base::Time deployed = base::Time::FromUnix(1'700'000'000);
  constexpr int kServices = 1201;  // three statements for one of the states
  {
    std::vector<db::Service> services(kServices);
    for (int i = 0; i < kServices; ++i) {
      services[i] = {.Name = "svc" + std::to_string(i),
                     // Every third in a container whose frpc cannot be reached.
                     .ContainerName = i % 3 == 0 ? "down" + std::to_string(i % 2) : "up",
                     .Domain = "svc" + std::to_string(i) + ".example.com",
                     .LocalPort = 8080,
                     .RemotePort = 20000 + i,
                     .Status = "active",
                     .CreatedAt = deployed,
                     .UpdatedAt = deployed};
    }
    ASSERT_TRUE(database->DB->Create(std::span<db::Service>(services)));
  }
  auto routes = routes::NewNoRouteStore("127.0.0.1");
  Monitor monitor(Settings{}, *database, nullptr, *routes, "127.0.0.1", nullptr,
                  std::make_unique<HalfUpProbes>());
  auto services = monitor.Select({});
  ASSERT_TRUE(services);
  auto results = monitor.Run(*services);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), size_t{kServices});
  std::map<std::string, std::string> want;
  for (const Result& r : *results) want[r.name] = r.state;
  EXPECT_EQ(want["svc0"], kContainerDown);
  EXPECT_EQ(want["svc1"], kRunning);

  auto stored = database->DB->Find<db::Service>();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), size_t{kServices});
  for (const db::Service& s : *stored) {
    SCOPED_TRACE(s.Name);
    EXPECT_EQ(s.FRPCStatus, want[s.Name]);
    ASSERT_TRUE(s.LastCheck);
    EXPECT_EQ(*s.LastCheck, results->front().checkedAt);
    EXPECT_EQ(s.UpdatedAt, deployed);
  }
  EXPECT_EQ(
      testing::Sql(dir.File("store.db"),
                   "SELECT count(*), count(DISTINCT service_id) FROM checks c JOIN services s "
                   "ON s.id = c.service_id WHERE c.state = s.f_rpc_status"),
      std::vector<std::string>{"1201|1201"});
}

TEST(MonitorDaysTest, SlotsHoldTheStatesOfEachHalfHourAndTheLastResult) {
  testing::TempDir dir;
  testing::Capture quiet;  // the statement trace
  auto database = db::NewDatabase(dir.File("store.db"));
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->MigrateChecks());
  ASSERT_TRUE(database->IndexChecksByServiceAndTime());
  uint64_t ids[3] = {};
  for (int i = 0; i < 3; ++i) {
    db::Service s;
    s.Name = std::vector<std::string>{"api", "blog", "quiet"}[i];
    s.ContainerName = "c";
    s.Domain = "d" + std::to_string(i) + ".example.com";
    s.RemotePort = 20000 + i;
    s.Status = "active";
    ASSERT_TRUE(database->DB->Create(s));
    ids[i] = s.ID;
  }
  const base::Time until = base::Time::FromUnix(1'800'000'000);
  struct Row {
    int service;
    int64_t secondsAgo;
    const char* state;
  };
  for (const Row& r : std::vector<Row>{
           {0, 24 * 3600 + 1, "app_down"},  // before the day: not read
           {0, 24 * 3600, "tunnel_down"},   // the first instant of the first slot
           {0, 310 * 60, "running"},
           {0, 305 * 60, "tunnel_down"},
           {0, 302 * 60, "running"},  // the same slot: each state once
           {0, 300 * 60, "running"},  // the next slot starts
           {0, 60, "running"},        // the last slot
           {1, 3600, "cert_expiring"},
           {1, -60, "app_down"},       // after `until`: not shown
           {2, 25 * 3600, "running"},  // only older results: left out
       }) {
    db::Check c;
    c.ServiceID = ids[r.service];
    c.CheckedAt = base::Time::FromUnix(until.UnixSeconds() - r.secondsAgo);
    c.State = r.state;
    c.Detail = std::string("detail of ") + r.state;
    ASSERT_TRUE(database->DB->Create(c));
  }

  auto days = Monitor::Days(*database, until);
  ASSERT_TRUE(days) << days.error().message();
  ASSERT_EQ(days->size(), 2u);
  const Monitor::Day& api = (*days)[0].Name == "api" ? (*days)[0] : (*days)[1];
  const Monitor::Day& blog = (*days)[0].Name == "api" ? (*days)[1] : (*days)[0];
  ASSERT_EQ(api.Name, "api");
  ASSERT_EQ(blog.Name, "blog");
  ASSERT_EQ(api.Slots.size(), 48u);
  std::vector<std::vector<std::string>> want(48);
  want[0] = {"tunnel_down"};
  want[37] = {"running", "tunnel_down"};  // 310 and 305 minutes ago
  want[38] = {"running"};                 // 300 minutes ago
  want[47] = {"running"};
  EXPECT_EQ(api.Slots, want);
  EXPECT_EQ(api.LastState, "running");
  EXPECT_EQ(api.LastDetail, "detail of running");
  std::vector<std::vector<std::string>> blogWant(48);
  blogWant[46] = {"cert_expiring"};
  EXPECT_EQ(blog.Slots, blogWant);
  EXPECT_EQ(blog.LastState, "cert_expiring");
}

}  // namespace
}  // namespace tunnelsmith::health
