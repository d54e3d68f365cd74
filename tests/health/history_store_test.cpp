// The stored history against the plain list of results it stands for: every result read back
// as stored (instant, offset, fraction, order), the bars of any day as a reading of every result
// would draw them, pruning, and an older `checks` table converted without loss, on SQLite and on
// PostgreSQL.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/time.h"
#include "internal/db/connection.h"
#include "internal/db/database.h"
#include "internal/db/health_history.h"
#include "internal/db/schema.h"
#include "internal/db/store_copy.h"
#include "internal/health/monitor.h"
#include "tests/db/db_testing.h"
#include "tests/support/postgres_server.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith::health {
namespace {

using base::Time;

// One stored result and the order it was stored in.
struct Stored {
  db::Check check;
  // Breaks ties between results at one instant. It is the index the result has in the list, so
  // results must be added to the list in the order they are stored.
  size_t order = 0;
};

// Drops what is below a millisecond, so 123456789 ns counts as 123 ms. The day is cut in these
// units, while sorting, history and pruning compare full nanoseconds.
int64_t Millis(const Time& t) { return t.UnixSeconds() * 1000 + t.Nanos() / 1000000; }

// The offset plays no part, as it changes how an instant is written and not when it is. With
// `order` as the last key no two results compare equal, so the unstable sort still gives one fixed
// sequence.
bool Earlier(const Stored& a, const Stored& b) {
  return std::tuple(a.check.CheckedAt.UnixSeconds(), a.check.CheckedAt.Nanos(), a.order) <
         std::tuple(b.check.CheckedAt.UnixSeconds(), b.check.CheckedAt.Nanos(), b.order);
}

// The day as reading every result draws it, by service name.
std::map<std::string, Monitor::Day> ReferenceDays(std::vector<Stored> all,
                                                  const std::map<uint64_t, std::string>& names,
                                                  Time until) {
  // The loop below relies on this order twice: states enter a slot as they first appear, and the
  // last result written is the latest one.
  std::ranges::sort(all, Earlier);
  const int64_t end = Millis(until);
  // 48 slots of 1800 s make a window of 86,400,000 ms that ends at `until`.
  const int64_t start = end - Monitor::kSlots * Monitor::kSlotSeconds * 1000;
  std::map<std::string, Monitor::Day> days;
  for (const Stored& s : all) {
    const int64_t at = Millis(s.check.CheckedAt);
    // Both ends belong to the day. The entry in `days` is made after this check, so a service with
    // no result in the window is missing from the map instead of having an empty day.
    if (at < start || at > end) continue;
    const std::string& name = names.at(s.check.ServiceID);
    Monitor::Day& day = days[name];
    day.Name = name;
    day.Slots.resize(Monitor::kSlots);
    // A result 310 minutes before the end lies 1130 minutes after the start, and 1130 / 30 gives
    // slot 37. One exactly at the end would give 48, past the last slot, so the minimum puts it in
    // slot 47.
    auto& slot = day.Slots[static_cast<size_t>(
        std::min<int64_t>(Monitor::kSlots - 1, (at - start) / (Monitor::kSlotSeconds * 1000)))];
    // A slot holds a state once, at the place of its first appearance: running, tunnel_down,
    // running becomes running, tunnel_down.
    if (std::ranges::find(slot, s.check.State) == slot.end()) slot.push_back(s.check.State);
    // Overwritten by each later result, so what remains is the latest one in the window.
    day.LastState = s.check.State;
    day.LastDetail = s.check.Detail;
  }
  return days;
}

// Gives up the order of the list so that it can be compared with the reference, which has none.
// DaysListServicesInTheOrderTheirDayBegins checks the order itself.
std::map<std::string, Monitor::Day> ByName(const std::vector<Monitor::Day>& days) {
  std::map<std::string, Monitor::Day> out;
  for (const Monitor::Day& d : days) out[d.Name] = d;
  return out;
}

// Turns the days into text so that a failed comparison prints the differing slots. Empty slots are
// left out and filled ones carry their index, as in "37=running/tunnel_down/", so a state in the
// wrong slot still shows.
std::string Describe(const std::map<std::string, Monitor::Day>& days) {
  std::string out;
  for (const auto& [name, day] : days) {
    out += name + " last " + day.LastState + " (" + day.LastDetail + "):";
    for (size_t i = 0; i < day.Slots.size(); ++i) {
      if (day.Slots[i].empty()) continue;
      out += " " + std::to_string(i) + "=";
      for (const std::string& s : day.Slots[i]) out += s + "/";
    }
    out += "\n";
  }
  return out;
}

// The text keeps the offset and the fraction of the time, which a comparison of instants would not
// see. The row ID is left out because the reference rows carry 0 there. A missing latency reads
// "null" and so differs from a latency of 0.
std::vector<std::string> Texts(const std::vector<db::Check>& checks) {
  std::vector<std::string> out;
  for (const db::Check& c : checks) {
    out.push_back(c.CheckedAt.Rfc3339() + " " + c.State + " " + c.Detail + " " +
                  (c.LatencyMs ? std::to_string(*c.LatencyMs) : "null"));
  }
  return out;
}

// What Monitor::History should return for one service: its results from `since` on, including one
// exactly at `since`, by instant and then by storing order.
std::vector<std::string> ReferenceHistory(std::vector<Stored> all, uint64_t serviceID, Time since) {
  std::ranges::sort(all, Earlier);
  std::vector<db::Check> checks;
  for (const Stored& s : all) {
    const Time& t = s.check.CheckedAt;
    if (s.check.ServiceID != serviceID) continue;
    if (std::tuple(t.UnixSeconds(), t.Nanos()) < std::tuple(since.UnixSeconds(), since.Nanos()))
      continue;
    checks.push_back(s.check);
  }
  return Texts(checks);
}

// Makes n active services and adds their names to `names` under the IDs the database gave them.
// Name, domain and port differ for each i. It uses EXPECT because the ASSERT macros need a
// function that returns void.
std::vector<uint64_t> MakeServices(db::Database& database, int n,
                                   std::map<uint64_t, std::string>& names) {
  std::vector<uint64_t> ids;
  for (int i = 0; i < n; ++i) {
    db::Service s;
    s.Name = "svc" + std::to_string(i);
    s.ContainerName = "c";
    s.Domain = s.Name + ".example.com";
    s.RemotePort = 20000 + i;
    s.Status = "active";
    EXPECT_TRUE(database.DB->Create(s));
    ids.push_back(s.ID);
    names[s.ID] = s.Name;
  }
  return ids;
}

// Stores the batch in one transaction. A failed ASSERT leaves just this helper; the calling test
// goes on with the failure recorded.
void Append(db::Database& database, const std::vector<db::Check>& batch) {
  ASSERT_TRUE(database.DB->Transaction(
      [&](db::Tx& tx) { return db::AppendChecks(tx.connection(), batch); }));
}

// Rounds over many services (the one-pass read of the runs) and single results (the per-service
// read), with gaps longer than a slot, runs of one state, two results at one instant, results
// stored after later ones, offsets other than UTC and whole seconds; then the day at several
// ends, every service's history, the last time each was running, and the same after pruning.
void CheckAgainstEveryResult(db::Database& database) {
  // Comes before the first Append, as in the other tests that store results through Append.
  ASSERT_TRUE(database.MigrateChecks());
  std::map<uint64_t, std::string> names;
  const std::vector<uint64_t> ids = MakeServices(database, 20, names);
  // The fixed seed and plain remainders, in place of library distributions, give the same sequence
  // on each run and for both databases, so a failure can be repeated.
  std::mt19937 random(7);
  const std::vector<std::string> states = {"running", "running", "running", "app_down",
                                           "tunnel_down"};
  std::vector<Stored> all;
  const int64_t begin = 1'800'000'000;
  int64_t now = begin;
  std::map<uint64_t, std::string> stateOf;
  // Makes one result and records it in `all`. Callers put it into the batch at once, so the order
  // in `all` is the order in which the results are stored.
  auto make = [&](uint64_t id, Time at) {
    // A service keeps its state in five of six results, and a new draw may pick the same state
    // again. This is what produces the runs of one state.
    if (random() % 6 == 0) stateOf[id] = states[random() % states.size()];
    // The first result of a service that drew no state starts it as running.
    if (stateOf[id].empty()) stateOf[id] = "running";
    const bool answered = stateOf[id] == "running";
    const uint64_t latency = random() % 300;
    db::Check c{.ID = 0,
                .ServiceID = id,
                .CheckedAt = at,
                .State = stateOf[id],
                .Detail = answered ? "HTTP 200 in " + std::to_string(latency) + " ms"
                                   : "connection refused",
                .LatencyMs = answered ? std::optional<uint64_t>(latency) : std::nullopt};
    // The size is read before the push, so the first result gets order 0, the next 1, and so on.
    all.push_back({c, all.size()});
    return c;
  };
  for (int round = 0; round < 160; ++round) {
    // Mostly a minute or a few, sometimes longer than a slot.
    now += random() % 8 == 0 ? 1800 + random() % 4000 : 60 + random() % 600;
    // Every fifth round falls on a whole second and every seventh has an offset of one hour.
    // Rounds 0 and 35, for example, have both.
    const int32_t nanos = round % 5 == 0 ? 0 : static_cast<int32_t>(random() % 1000000000);
    const int32_t offset = round % 7 == 0 ? 3600 : 0;
    std::vector<db::Check> batch;
    // Rounds 3, 7, 11 and so on store a single result for one of the first three services, so
    // those three collect the repeated instants and the late results.
    if (round % 4 == 3) {
      // One service alone, sometimes at the instant of its latest result or before it.
      const uint64_t id = ids[random() % 3];
      Time at = Time::FromUnix(now, nanos, offset);
      if (random() % 2 == 0) {
        // The search runs from the back of `all`, so it finds the result stored last for this
        // service. That need not be its latest in time, since it may itself have been stored late.
        const auto earlier = std::ranges::find_if(
            all.rbegin(), all.rend(), [&](const Stored& s) { return s.check.ServiceID == id; });
        if (earlier != all.rend()) {
          // Half of these take the very instant, fraction and offset of that result, leaving
          // storing order as the sole tie-break. The others go back 0 to 2999 seconds and use the
          // fraction and offset of this round.
          at = random() % 2 == 0 ? earlier->check.CheckedAt
                                 : Time::FromUnix(earlier->check.CheckedAt.UnixSeconds() -
                                                      static_cast<int64_t>(random() % 3000),
                                                  nanos, offset);
        }
      }
      batch.push_back(make(id, at));
    } else {
      for (uint64_t id : ids) {
        if (random() % 10 == 0) continue;  // not in every round
        batch.push_back(make(id, Time::FromUnix(now, nanos, offset)));
      }
    }
    Append(database, batch);
  }

  // The two earlier ends leave results stored after `until`, which must not be drawn, and move the
  // slot borders across the results. The fraction puts the end inside a second.
  for (const int64_t back : {int64_t{0}, int64_t{7200}, int64_t{40000}}) {
    const Time until = Time::FromUnix(now - back, 123456789);
    auto days = Monitor::Days(database, until);
    ASSERT_TRUE(days) << days.error().message();
    EXPECT_EQ(Describe(ByName(*days)), Describe(ReferenceDays(all, names, until))) << back;
    // The reply's form of the same days, in the same order.
    auto json = Monitor::DaysJson(database, until);
    ASSERT_TRUE(json);
    // ordered_json keeps the keys as the reply wrote them, while plain json would sort them by
    // name and hide a wrong order.
    const auto parsed = nlohmann::ordered_json::parse(*json);
    // Must hold before the loop, which walks `days` by index alongside the keys.
    ASSERT_EQ(parsed.size(), days->size());
    size_t i = 0;
    for (const auto& [name, day] : parsed.items()) {
      const Monitor::Day& d = (*days)[i++];
      EXPECT_EQ(name, d.Name);
      EXPECT_EQ(day["slots"].get<std::vector<std::vector<std::string>>>(), d.Slots);
      EXPECT_EQ(day["last"]["state"], d.LastState);
      EXPECT_EQ(day["last"]["detail"], d.LastDetail);
    }
    auto some = Monitor::DaysJson(database, until, [](std::string_view n) { return n == "svc3"; });
    ASSERT_TRUE(some);
    // A service without a result in the day is missing from the reply, so the filter may rightly
    // leave no entry at all.
    EXPECT_EQ(nlohmann::json::parse(*some).size(), ByName(*days).contains("svc3") ? 1u : 0u);
  }
  const Time since = Time::FromUnix(begin + 30000, 500000000);
  for (uint64_t id : ids) {
    auto checks = Monitor::History(database, id, since);
    ASSERT_TRUE(checks) << checks.error().message();
    EXPECT_EQ(Texts(*checks), ReferenceHistory(all, id, since)) << names[id];
    std::optional<Time> running;
    // Walks the results as stored and accepts an equal millisecond, so the one stored later wins a
    // tie. The text comparison below then checks its offset and fraction too.
    for (const Stored& s : all) {
      if (s.check.ServiceID == id && s.check.State == "running" &&
          (!running || Millis(*running) <= Millis(s.check.CheckedAt))) {
        running = s.check.CheckedAt;
      }
    }
    auto last = db::LastCheckInState(*database.DB, id, "running");
    ASSERT_TRUE(last);
    // Fatal on a mismatch, so that the value below is read just when both sides have one.
    ASSERT_EQ(last->has_value(), running.has_value());
    if (running) {
      EXPECT_EQ((*last)->Rfc3339(), running->Rfc3339());
    }
  }

  const Time cutoff = Time::FromUnix(begin + 20000, 250000000);
  ASSERT_TRUE(database.DB->Transaction(
      [&](db::Tx& tx) { return db::PruneChecks(tx.connection(), cutoff); }));
  // Applies the same pruning to the reference. The comparison is strict, so a result exactly at
  // the cutoff stays.
  std::erase_if(all, [&](const Stored& s) {
    const Time& t = s.check.CheckedAt;
    return std::tuple(t.UnixSeconds(), t.Nanos()) <
           std::tuple(cutoff.UnixSeconds(), cutoff.Nanos());
  });
  for (uint64_t id : ids) {
    // Reading from time 0 takes in the whole history that is left.
    auto checks = Monitor::History(database, id, Time::FromUnix(0));
    ASSERT_TRUE(checks);
    EXPECT_EQ(Texts(*checks), ReferenceHistory(all, id, Time::FromUnix(0))) << names[id];
  }
  // A day that begins before the cutoff sees only what is left.
  const Time until = Time::FromUnix(begin + 40000);
  // This day starts at begin - 46400. The cutoff lies 66400 s into it, in slot 36, so slots 0 to
  // 35 must come out empty.
  auto days = Monitor::Days(database, until);
  ASSERT_TRUE(days);
  EXPECT_EQ(Describe(ByName(*days)), Describe(ReferenceDays(all, names, until)));
}

// The older table, as earlier releases made and filled it.
void FillLegacy(db::Database& database, const std::vector<db::Check>& rows) {
  // Builds the table and its indexes from the definition of db::Check in the dialect of the
  // connection, so one helper serves both databases.
  ASSERT_TRUE(database.DB->WithConnection([&](db::Connection& c) -> base::Status {
    auto made = c.Exec(db::CreateTableSql<db::Check>("checks", c.dialect()), {});
    if (!made) return std::unexpected(made.error());
    for (const db::Index& index : db::TableOf<db::Check>().indexes) {
      auto indexed = c.Exec(db::CreateIndexSql("checks", index), {});
      if (!indexed) return std::unexpected(indexed.error());
    }
    return {};
  }));
  // Rows go in one at a time in list order, which CheckConversion takes as their storing order.
  // The loop works on copies and leaves the caller's rows unchanged.
  for (db::Check row : rows) ASSERT_TRUE(database.DB->Create(row));
}

void CheckConversion(db::Database& database) {
  std::map<uint64_t, std::string> names;
  const std::vector<uint64_t> ids = MakeServices(database, 2, names);
  const int64_t t = 1'800'000'000;
  // The rows cover offsets on both sides of UTC, fractions from 7 to 999999999 ns, missing
  // latencies, two results at one instant that differ in detail alone, and one stored after later
  // ones.
  std::vector<db::Check> rows = {
      {0, ids[0], Time::FromUnix(t - 600, 0, 3600), "running", "HTTP 200 in 5 ms", 5},
      {0, ids[1], Time::FromUnix(t - 590, 250000000), "app_down", "no status line", {}},
      {0, ids[0], Time::FromUnix(t - 300, 120000000), "tunnel_down", "connection refused", {}},
      {0, ids[0], Time::FromUnix(t - 300, 120000000), "tunnel_down", "connection reset", {}},
      {0, ids[0], Time::FromUnix(t - 420, 7), "running", "HTTP 200 in 9 ms", 9},  // stored late
      {0, ids[1], Time::FromUnix(t - 60, 999999999, -18000), "running", "HTTP 204 in 1 ms", 1},
  };
  FillLegacy(database, rows);
  std::vector<Stored> all;
  for (const db::Check& c : rows) all.push_back({c, all.size()});

  ASSERT_TRUE(database.MigrateChecks());
  // The conversion must also remove the older table, not just copy from it.
  ASSERT_TRUE(database.DB->WithConnection([](db::Connection& c) -> base::Status {
    auto legacy = db::HasTable(c, "checks");
    if (!legacy) return std::unexpected(legacy.error());
    EXPECT_FALSE(*legacy);
    return {};
  }));
  for (uint64_t id : ids) {
    auto checks = Monitor::History(database, id, Time::FromUnix(0));
    ASSERT_TRUE(checks);
    EXPECT_EQ(Texts(*checks), ReferenceHistory(all, id, Time::FromUnix(0))) << names[id];
  }
  // Written out by hand, so a fault shared by Texts and the reference cannot pass. t is 08:00:00
  // UTC, so t - 600 at +01:00 reads 08:50:00. The late row moves to its place in time, and the two
  // rows of 07:55:00.12 keep their storing order.
  EXPECT_EQ(Texts(*Monitor::History(database, ids[0], Time::FromUnix(0))),
            (std::vector<std::string>{
                "2027-01-15T08:50:00+01:00 running HTTP 200 in 5 ms 5",
                "2027-01-15T07:53:00.000000007Z running HTTP 200 in 9 ms 9",
                "2027-01-15T07:55:00.12Z tunnel_down connection refused null",
                "2027-01-15T07:55:00.12Z tunnel_down connection reset null",
            }));
  auto days = Monitor::Days(database, Time::FromUnix(t));
  ASSERT_TRUE(days);
  EXPECT_EQ(Describe(ByName(*days)), Describe(ReferenceDays(all, names, Time::FromUnix(t))));
  ASSERT_TRUE(database.MigrateChecks());  // again: nothing left to convert
  // A second conversion must neither lose nor double the two results of this service.
  EXPECT_EQ(Monitor::History(database, ids[1], Time::FromUnix(0))->size(), 2u);
}

TEST(HistoryStoreTest, ReadsAndDaysMatchEveryResultStoredOnSqlite) {
  // Declared before the database and so destroyed after it: the directory outlives the open store.
  testing::TempDir dir;
  testing::Capture quiet;
  auto database = db::NewDatabase(dir.File("store.db"));
  ASSERT_TRUE(database);
  CheckAgainstEveryResult(*database);
}

TEST(HistoryStoreTest, AnOlderChecksTableIsConvertedWithoutLossOnSqlite) {
  testing::TempDir dir;
  testing::Capture quiet;
  auto database = db::NewDatabase(dir.File("store.db"));
  ASSERT_TRUE(database);
  CheckConversion(*database);
  // The file is not vacuumed under the other writers: the old table's pages are free for the
  // history to reuse.
  EXPECT_NE(testing::Sql(dir.File("store.db"), "PRAGMA freelist_count"),
            std::vector<std::string>{"0"});
}

// More services than one batch of the conversion moves: every one of them arrives, in batches
// that each commit on their own.
TEST(HistoryStoreTest, AnOlderChecksTableOfManyServicesIsConvertedInBatches) {
  testing::TempDir dir;
  testing::Capture quiet;
  auto database = db::NewDatabase(dir.File("store.db"));
  ASSERT_TRUE(database);
  std::map<uint64_t, std::string> names;
  const std::vector<uint64_t> ids = MakeServices(*database, 1201, names);
  std::vector<db::Check> rows;
  // One result per service, each at its own second, so the row count and the service count below
  // must both equal 1201.
  for (uint64_t id : ids) {
    rows.push_back(
        {0, id, Time::FromUnix(1'800'000'000 + static_cast<int64_t>(id)), "running", "ok", 1});
  }
  FillLegacy(*database, rows);
  ASSERT_TRUE(database->MigrateChecks());
  // The two columns come back joined by a bar. Equal numbers mean that no service was lost between
  // batches and none was moved twice.
  EXPECT_EQ(testing::Sql(dir.File("store.db"),
                         "SELECT count(*), count(DISTINCT service_id) FROM health_results"),
            std::vector<std::string>{"1201|1201"});
  EXPECT_EQ(testing::Sql(dir.File("store.db"),
                         "SELECT count(*) FROM sqlite_master WHERE name = 'checks'"),
            std::vector<std::string>{"0"});
}

// Services whose day begins in one round come newest first, as a round stores them; one whose
// day begins later comes after them.
TEST(HistoryStoreTest, DaysListServicesInTheOrderTheirDayBegins) {
  testing::TempDir dir;
  testing::Capture quiet;
  auto database = db::NewDatabase(dir.File("store.db"));
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->MigrateChecks());
  std::map<uint64_t, std::string> names;
  const std::vector<uint64_t> ids = MakeServices(*database, 3, names);
  const int64_t t = 1'800'000'000;
  // Rounds run every 600 s from 30 hours before t, so the history of svc1 and svc0 is already
  // under way when the day begins at t - 86400, where a round falls exactly.
  for (int64_t at = t - 30 * 3600; at <= t; at += 600) {
    std::vector<db::Check> round;
    for (uint64_t id : {ids[1], ids[0]}) {
      round.push_back({0, id, Time::FromUnix(at), "running", "ok", 1});
    }
    // The first round that includes svc2 is at t - 3000. It leads its rounds there, yet must be
    // listed last, because its day begins later than that of the other two.
    if (at > t - 3600)
      round.insert(round.begin(), {0, ids[2], Time::FromUnix(at), "running", "ok", 1});
    Append(*database, round);
  }
  auto days = Monitor::Days(*database, Time::FromUnix(t));
  ASSERT_TRUE(days);
  std::vector<std::string> order;
  for (const Monitor::Day& d : *days) order.push_back(d.Name);
  EXPECT_EQ(order, (std::vector<std::string>{"svc1", "svc0", "svc2"}));
}

// One server is shared by the tests of this suite, and each call of Open makes a new database on
// it, so tests do not see each other's rows.
class HistoryStorePostgresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Where PostgreSQL is not available the pointer stays null, and SetUp reads that as the reason
    // to skip.
    if (testing::PostgresServer::Available()) server_ = new testing::PostgresServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies and Open can use server_
    // without checking it.
    if (server_ == nullptr) GTEST_SKIP() << "PostgreSQL is not installed";
  }
  db::Database Open() {
    auto database = db::NewDatabase(db::StoreAddress{
        .driver = db::Driver::kPostgres, .url = server_->Url(server_->CreateDatabase())});
    EXPECT_TRUE(database) << database.error().message();
    return std::move(*database);
  }
  static testing::PostgresServer* server_;
};
// A static member that is not inline needs this definition outside the class.
testing::PostgresServer* HistoryStorePostgresTest::server_ = nullptr;

TEST_F(HistoryStorePostgresTest, ReadsAndDaysMatchEveryResultStored) {
  testing::Capture quiet;
  db::Database database = Open();
  CheckAgainstEveryResult(database);
}

TEST_F(HistoryStorePostgresTest, AnOlderChecksTableIsConvertedWithoutLoss) {
  testing::Capture quiet;
  db::Database database = Open();
  CheckConversion(database);
}

// A host's store moved into PostgreSQL keeps its history, read back the same.
TEST_F(HistoryStorePostgresTest, TheStoreCopyCarriesTheHistory) {
  testing::Capture quiet;
  testing::TempDir dir;
  auto source = db::NewDatabase(dir.File("store.db"));
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->MigrateChecks());
  std::map<uint64_t, std::string> names;
  const std::vector<uint64_t> ids = MakeServices(*source, 2, names);
  const int64_t t = 1'800'000'000;
  // Both services share one instant with a fraction of 5 ns and an offset of one hour, so the copy
  // has to carry each of these. The second batch changes the state of svc0.
  Append(*source, {{0, ids[0], Time::FromUnix(t - 60, 5, 3600), "running", "HTTP 200 in 4 ms", 4},
                   {0, ids[1], Time::FromUnix(t - 60, 5, 3600), "app_down", "no answer", {}}});
  Append(*source, {{0, ids[0], Time::FromUnix(t, 0, 3600), "tunnel_down", "refused", {}}});
  const std::string target = server_->CreateDatabase();
  // `source` stays open during the copy because the comparisons below read from it again.
  auto copied = db::CopyToPostgres(dir.File("store.db"), server_->Url(target));
  ASSERT_TRUE(copied) << copied.error().message();
  auto moved = db::NewDatabase(
      db::StoreAddress{.driver = db::Driver::kPostgres, .url = server_->Url(target)});
  ASSERT_TRUE(moved);
  // The copied store must also pass the migration step, before its history is read.
  auto migrated = moved->MigrateChecks();
  ASSERT_TRUE(migrated) << migrated.error().message();
  for (uint64_t id : ids) {
    // The IDs come from the source, so this also requires the copy to keep the service IDs.
    EXPECT_EQ(Texts(*Monitor::History(*moved, id, Time::FromUnix(0))),
              Texts(*Monitor::History(*source, id, Time::FromUnix(0))));
  }
  // The result at t - 60 and the one exactly at t both fall in slot 47, so the day of svc0 must
  // show running and then tunnel_down there.
  EXPECT_EQ(Describe(ByName(*Monitor::Days(*moved, Time::FromUnix(t)))),
            Describe(ByName(*Monitor::Days(*source, Time::FromUnix(t)))));
  // The next result goes on from the copied runs.
  Append(*moved, {{0, ids[0], Time::FromUnix(t + 60, 0, 3600), "tunnel_down", "refused", {}}});
  // Two copied results and the new one. The new one repeats the state and detail of the last
  // copied result and must still be read back as a result of its own.
  EXPECT_EQ(Monitor::History(*moved, ids[0], Time::FromUnix(0))->size(), 3u);
}

}  // namespace
}  // namespace tunnelsmith::health
