// Fills the health history of a store as serve's rounds would have: every service checked every
// INTERVAL seconds for DAYS days up to now, written through the history's own write path, many
// rounds per transaction. Mostly "running" with a latency in the detail; now and then a service
// is down for a few rounds. Prints the raw values' bytes: per result an 8-byte time, a 1-byte
// state code, the detail's bytes and a 4-byte latency.
//   history_fill DB DAYS INTERVAL            (the services must be stored already)
//   history_fill DB DAYS INTERVAL --legacy   (the older `checks` table with its three indexes)
//   history_fill DB 0 0 --round              (one more round now, as a round stores it; prints
//                                             the milliseconds of its transaction and its prune)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "internal/db/connection.h"
#include "internal/db/database.h"
#include "internal/db/health_history.h"
#include "internal/db/schema.h"
#include "internal/db/trace.h"

using namespace tunnelsmith;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: history_fill DB DAYS INTERVAL [--legacy]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int64_t days = std::atoll(argv[2]);
  const int64_t interval = std::atoll(argv[3]);
  const bool legacy = argc > 4 && std::string(argv[4]) == "--legacy";
  const bool oneRound = argc > 4 && std::string(argv[4]) == "--round";
  db::trace::SetSink(db::trace::Sink::kOff);
  auto database = db::NewDatabase(path);
  if (!database) {
    std::fprintf(stderr, "%s\n", database.error().message().c_str());
    return 1;
  }
  auto services = database->DB->Find<db::Service>({.order = "created_at DESC"});
  if (!services || services->empty()) {
    std::fprintf(stderr, "no services stored\n");
    return 1;
  }
  base::Status made = legacy ? database->DB->WithConnection([](db::Connection& c) -> base::Status {
    auto t = c.Exec(db::CreateTableSql<db::Check>("checks"), {});
    if (!t) return std::unexpected(t.error());
    for (const db::Index& index : db::TableOf<db::Check>().indexes) {
      auto i = c.Exec(db::CreateIndexSql("checks", index), {});
      if (!i) return std::unexpected(i.error());
    }
    auto i = c.Exec(
        "CREATE INDEX `idx_checks_service_id_checked_at` ON `checks`(`service_id`,`checked_at`)",
        {});
    if (!i) return std::unexpected(i.error());
    return {};
  })
                             : database->MigrateChecks();
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 1;
  }
  (void)database->DB->WithConnection(
      [](db::Connection& c) { return c.Control("PRAGMA cache_size = -524288"); });

  std::mt19937 random(1);
  const base::Time now = base::Time::Now();
  if (oneRound) {
    std::vector<db::Check> round;
    for (const db::Service& s : *services) {
      round.push_back({.ID = 0,
                       .ServiceID = s.ID,
                       .CheckedAt = now,
                       .State = "running",
                       .Detail = "HTTP/1.1 200 OK in 9 ms",
                       .LatencyMs = 9});
    }
    const auto start = std::chrono::steady_clock::now();
    base::Status written = database->DB->Transaction(
        [&](db::Tx& tx) { return db::AppendChecks(tx.connection(), round); });
    const auto stored = std::chrono::steady_clock::now();
    if (written) {
      written = database->DB->Transaction([&](db::Tx& tx) {
        return db::PruneChecks(tx.connection(),
                               base::Time::FromUnix(now.UnixSeconds() - 7 * 86400, now.Nanos()));
      });
    }
    const auto pruned = std::chrono::steady_clock::now();
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().message().c_str());
      return 1;
    }
    using Ms = std::chrono::duration<double, std::milli>;
    std::printf("%.1f %.1f\n", Ms(stored - start).count(), Ms(pruned - stored).count());
    return 0;
  }
  const int64_t rounds = days * 86400 / interval;
  // Many rounds a transaction: a run is then written once per transaction, not once per round.
  const int64_t perTransaction =
      std::max<int64_t>(12, 60000 / static_cast<int64_t>(services->size()));
  std::vector<int64_t> downUntil(services->size(), -1);
  uint64_t raw = 0;
  uint64_t results = 0;
  std::vector<db::Check> batch;
  for (int64_t round = 0; round < rounds; ++round) {
    const base::Time at =
        base::Time::FromUnix(now.UnixSeconds() - (rounds - round) * interval,
                             static_cast<int32_t>(random() % 1000000000), now.OffsetSeconds());
    for (size_t i = 0; i < services->size(); ++i) {
      if (random() % 2000 == 0) downUntil[i] = round + 1 + static_cast<int64_t>(random() % 5);
      db::Check c{.ID = 0,
                  .ServiceID = (*services)[i].ID,
                  .CheckedAt = at,
                  .State = {},
                  .Detail = {},
                  .LatencyMs = {}};
      if (round < downUntil[i]) {
        c.State = "app_down";
        c.Detail = "connection refused";
      } else {
        const uint64_t latency = 2 + random() % 60;
        c.State = "running";
        c.Detail = "HTTP/1.1 200 OK in " + std::to_string(latency) + " ms";
        c.LatencyMs = latency;
      }
      raw += 8 + 1 + c.Detail.size() + 4;
      ++results;
      batch.push_back(std::move(c));
    }
    if ((round + 1) % perTransaction != 0 && round + 1 != rounds) continue;
    base::Status written = database->DB->Transaction([&](db::Tx& tx) -> base::Status {
      if (!legacy) return db::AppendChecks(tx.connection(), batch);
      for (size_t from = 0; from < batch.size(); from += 500) {
        const size_t n = std::min<size_t>(500, batch.size() - from);
        TRY(tx.Create(std::span<db::Check>(batch.data() + from, n)));
      }
      return {};
    });
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().message().c_str());
      return 1;
    }
    batch.clear();
  }
  std::printf("%llu %llu\n", static_cast<unsigned long long>(results),
              static_cast<unsigned long long>(raw));
  return 0;
}
