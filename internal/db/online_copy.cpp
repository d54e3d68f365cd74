#include "internal/db/online_copy.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <memory>

namespace tunnelsmith::db {
namespace {

constexpr int kBusyMilliseconds = 5000;
constexpr int kBusyPauseMilliseconds = 20;
// Every page in one step, under one read lock of the source: a copy in several steps starts over
// whenever another process writes between two of them, and one that keeps writing never lets it
// end. Writers wait for the one step (their busy time-out), as they wait for any reader.
constexpr int kAllPages = -1;

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Handle = std::unique_ptr<sqlite3, CloseDatabase>;

base::Result<Handle> OpenHandle(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Handle db(raw);
  if (rc != SQLITE_OK) {
    return base::Fail(
        fmt::format("open {}: {}", path, raw ? sqlite3_errmsg(raw) : "out of memory"));
  }
  sqlite3_busy_timeout(db.get(), kBusyMilliseconds);
  return db;
}

}  // namespace

base::Status CopyDatabase(const std::string& from, const std::string& to) {
  const auto failed = [&](const std::string& cause) {
    return base::Fail(fmt::format("failed to copy database {} to {}: {}", from, to, cause));
  };
  auto source = OpenHandle(from, SQLITE_OPEN_READONLY);
  if (!source) return failed(source.error().message());
  auto target = OpenHandle(to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!target) return failed(target.error().message());

  sqlite3_backup* backup = sqlite3_backup_init(target->get(), "main", source->get(), "main");
  if (backup == nullptr) return failed(sqlite3_errmsg(target->get()));
  int rc = SQLITE_OK;
  int busyRounds = 0;  // a writer that never lets go ends the copy instead of stalling it
  do {
    rc = sqlite3_backup_step(backup, kAllPages);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      if (++busyRounds > kBusyMilliseconds / kBusyPauseMilliseconds) break;
      sqlite3_sleep(kBusyPauseMilliseconds);
    }
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  const int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return failed(sqlite3_errstr(rc));
  if (finished != SQLITE_OK) return failed(sqlite3_errmsg(target->get()));
  return {};
}

}  // namespace tunnelsmith::db
