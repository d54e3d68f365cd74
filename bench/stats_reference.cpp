// The floor for GET /api/stats: the five statements behind it (four counts of ports, all services
// newest first) through the bare SQLite C API, prepared once, on one thread, with every column of
// every row read. Prints how many rounds per second it managed.
//   stats_reference DATABASE SECONDS
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: stats_reference DATABASE SECONDS\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "open %s: %s\n", argv[1], sqlite3_errmsg(db));
    return 1;
  }
  const char* sql[] = {
      "SELECT count(*) FROM `ports`",
      "SELECT count(*) FROM `ports` WHERE status = 'free'",
      "SELECT count(*) FROM `ports` WHERE status = 'used'",
      "SELECT count(*) FROM `ports` WHERE status = 'reserved'",
      "SELECT * FROM `services` ORDER BY created_at DESC",
  };
  sqlite3_stmt* statements[5];
  for (int i = 0; i < 5; ++i) {
    if (sqlite3_prepare_v3(db, sql[i], -1, SQLITE_PREPARE_PERSISTENT, &statements[i], nullptr) !=
        SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", sql[i], sqlite3_errmsg(db));
      return 1;
    }
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  long rounds = 0;
  size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    for (sqlite3_stmt* s : statements) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        for (int c = 0, n = sqlite3_column_count(s); c < n; ++c) {
          sqlite3_column_text(s, c);
          bytes += static_cast<size_t>(sqlite3_column_bytes(s, c));
        }
      }
      sqlite3_reset(s);
    }
    ++rounds;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f\n", static_cast<double>(rounds) / seconds);
  for (sqlite3_stmt* s : statements) sqlite3_finalize(s);
  sqlite3_close(db);
  return bytes == 0 ? 1 : 0;
}
