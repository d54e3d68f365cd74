// One AllocatePort + ReleasePort cycle on a pool of 60,000 ports, against the same statements
// through the bare SQLite C API: BEGIN IMMEDIATE, the SELECT of the lowest free port and the
// UPDATE that writes it back whole, COMMIT, then the UPDATE that frees it on its own. The C API
// side prepares its statements once, which is as fast as SQLite goes.
//   port_cycle_bench DIR [--benchmark_filter=Ours|CApi ...]
// DIR gets two databases, filled the same way. The statement trace goes to standard output:
// send it to a file, as bench/run does.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/time.h"
#include "internal/core/port_pool.h"
#include "internal/db/database.h"

namespace {

std::string gDir;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

tunnelsmith::db::Database Fill(const std::string& path) {
  std::filesystem::remove(path);
  auto database = tunnelsmith::db::NewDatabase(path);
  if (!database) Die(database.error().message());
  if (auto s = database->InitPortPool(5536, 65535, {}); !s) Die(s.error().message());
  return *database;
}

void BM_OursCycle(benchmark::State& state) {
  const tunnelsmith::db::Database database = Fill(gDir + "/ours.db");
  const auto pool = tunnelsmith::core::NewPortPool(database);
  for (auto _ : state) {
    auto port = pool->AllocatePort("svc", "ct", "svc.example.com");
    if (!port) Die(port.error().message());
    if (auto s = pool->ReleasePort(*port); !s) Die(s.error().message());
  }
}

struct Statement {
  sqlite3_stmt* s = nullptr;
  Statement() = default;
  Statement(Statement&& other) noexcept : s(std::exchange(other.s, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(s); }
};

void Check(sqlite3* db, int rc, int want) {
  if (rc != want) Die(std::string("sqlite: ") + sqlite3_errmsg(db));
}

void BM_CApiCycle(benchmark::State& state) {
  Fill(gDir + "/capi.db");
  sqlite3* db = nullptr;
  Check(db, sqlite3_open_v2((gDir + "/capi.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
        SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  Check(db, sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr), SQLITE_OK);
  auto prepare = [db](const char* sql) {
    Statement st;
    Check(db, sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st.s, nullptr),
          SQLITE_OK);
    return st;
  };
  Statement begin = prepare("BEGIN IMMEDIATE");
  Statement commit = prepare("COMMIT");
  Statement select =
      prepare("SELECT * FROM `ports` WHERE status = ? ORDER BY port ASC,`ports`.`id` LIMIT 1");
  Statement save = prepare(
      "UPDATE `ports` SET `port`=?,`status`=?,`service_name`=?,`container_name`=?,`domain`=?,"
      "`created_at`=?,`updated_at`=? WHERE `id` = ?");
  Statement release = prepare(
      "UPDATE `ports` SET `container_name`=?,`domain`=?,`service_name`=?,`status`=?,"
      "`updated_at`=? WHERE port = ?");
  auto run = [db](Statement& st, int want) {
    Check(db, sqlite3_step(st.s), want);
    sqlite3_reset(st.s);
  };
  for (auto _ : state) {
    run(begin, SQLITE_DONE);
    sqlite3_bind_text(select.s, 1, "free", -1, SQLITE_STATIC);
    Check(db, sqlite3_step(select.s), SQLITE_ROW);
    const int64_t id = sqlite3_column_int64(select.s, 0);
    const int64_t port = sqlite3_column_int64(select.s, 1);
    const std::string created(reinterpret_cast<const char*>(sqlite3_column_text(select.s, 6)));
    sqlite3_reset(select.s);
    const std::string now = tunnelsmith::base::Time::Now().StoredText();
    sqlite3_bind_int64(save.s, 1, port);
    sqlite3_bind_text(save.s, 2, "used", -1, SQLITE_STATIC);
    sqlite3_bind_text(save.s, 3, "svc", -1, SQLITE_STATIC);
    sqlite3_bind_text(save.s, 4, "ct", -1, SQLITE_STATIC);
    sqlite3_bind_text(save.s, 5, "svc.example.com", -1, SQLITE_STATIC);
    sqlite3_bind_text(save.s, 6, created.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(save.s, 7, now.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(save.s, 8, id);
    run(save, SQLITE_DONE);
    run(commit, SQLITE_DONE);
    const std::string later = tunnelsmith::base::Time::Now().StoredText();
    for (int i = 1; i <= 3; ++i) sqlite3_bind_text(release.s, i, "", -1, SQLITE_STATIC);
    sqlite3_bind_text(release.s, 4, "free", -1, SQLITE_STATIC);
    sqlite3_bind_text(release.s, 5, later.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(release.s, 6, port);
    run(release, SQLITE_DONE);
  }
  // Closes once the statements above are finalized.
  sqlite3_close_v2(db);
}

}  // namespace

BENCHMARK(BM_OursCycle);
BENCHMARK(BM_CApiCycle);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2) Die("usage: port_cycle_bench DIR [benchmark flags]");
  gDir = argv[1];
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
