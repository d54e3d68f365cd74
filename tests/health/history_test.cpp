// Every service's day as the landing page's bars draw it, read from the runs of one state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/db/database.h"
#include "internal/db/health_history.h"
#include "internal/health/monitor.h"
#include "tests/db/db_testing.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith::health {
namespace {

TEST(MonitorDaysTest, SlotsHoldTheStatesOfEachHalfHourAndTheLastResult) {
  testing::TempDir dir;
  testing::Capture quiet;  // the statement trace
  auto database = db::NewDatabase(dir.File("store.db"));
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->MigrateChecks());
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
    ASSERT_TRUE(database->DB->Transaction(
        [&](db::Tx& tx) { return db::AppendChecks(tx.connection(), std::span(&c, 1)); }));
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
