#include "internal/db/online_copy.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <memory>
#include <set>

#include "internal/base/strings.h"
#include "internal/db/connection.h"
#include "internal/db/schema.h"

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

namespace {

struct FinishStatement {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinishStatement>;

// Runs `sql` on `db` and hands every row to `row`, which may stop it with an error.
template <typename OnRow>
base::Status EachRow(sqlite3* db, const std::string& sql, OnRow row) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    return base::Fail(sqlite3_errmsg(db));
  }
  Statement stmt(raw);
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return base::Fail(sqlite3_errmsg(db));
    TRY(row(SqliteRow(stmt.get())));
  }
}

// Whether the record's table is there with all of its columns; returns the select list of them.
template <Record R>
base::Result<std::string> CheckColumns(sqlite3* db) {
  const Table<R>& table = TableOf<R>();
  std::set<std::string, std::less<>> columns;
  TRY(EachRow(db, fmt::format("SELECT name FROM pragma_table_info('{}')", table.name),
              [&](const Row& row) -> base::Status {
                columns.insert(base::AsciiLower(row.Text(0)));
                return {};
              }));
  if (columns.empty()) return base::Fail(fmt::format("it has no table {}", table.name));
  std::string select;
  for (const Field<R>& field : table.fields) {
    if (!columns.contains(field.column)) {
      return base::Fail(fmt::format("table {} has no column {}", table.name, field.column));
    }
    select += select.empty() ? "" : ",";
    select += fmt::format("`{}`", field.column);
  }
  return select;
}

// The rows of the record's table, read as the store reads them.
template <Record R>
base::Result<std::vector<R>> ReadTable(sqlite3* db) {
  const Table<R>& table = TableOf<R>();
  base::Result<std::string> select = CheckColumns<R>(db);
  if (!select) return base::Fail(select.error());
  std::vector<R> records;
  TRY(EachRow(db, fmt::format("SELECT {} FROM `{}` ORDER BY `id`", *select, table.name),
              [&](const Row& row) -> base::Status {
                R record{};
                for (size_t i = 0; i < table.fields.size(); ++i) {
                  TRY(Set(record, table.fields[i], row.Get(static_cast<int>(i))));
                }
                records.push_back(std::move(record));
                return {};
              }));
  return records;
}

}  // namespace

base::Result<CopyContents> ReadCopy(const std::string& path) {
  auto db = OpenHandle(path, SQLITE_OPEN_READONLY);
  if (!db) return base::Fail(db.error());
  // The integrity check reads every page, so a file that is no database fails here too.
  std::string integrity;
  TRY(EachRow(db->get(), "PRAGMA integrity_check(1)", [&](const Row& row) -> base::Status {
    integrity = row.Text(0);
    return {};
  }));
  if (integrity != "ok") return base::Fail(integrity);
  CopyContents contents;
  auto ports = ReadTable<Port>(db->get());
  if (!ports) return base::Fail(ports.error());
  auto services = ReadTable<Service>(db->get());
  if (!services) return base::Fail(services.error());
  if (auto logs = CheckColumns<Log>(db->get()); !logs) return base::Fail(logs.error());
  contents.Ports = std::move(*ports);
  contents.Services = std::move(*services);
  bool protocols = false;
  TRY(EachRow(db->get(),
              "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'service_protocols'",
              [&](const Row&) -> base::Status {
                protocols = true;
                return {};
              }));
  if (protocols) {
    TRY(EachRow(
        db->get(), "SELECT service_id, protocol, proxy_protocol, tls_mode FROM service_protocols",
        [&](const Row& row) -> base::Status {
          contents.Protocols[static_cast<uint64_t>(row.Integer(0))] = ServiceProtocol{
              .Protocol = row.Text(1), .ProxyProtocol = row.Text(2), .TLSMode = row.Text(3)};
          return {};
        }));
  }
  bool hasAccess = false;
  TRY(EachRow(db->get(),
              "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'service_access'",
              [&](const Row&) -> base::Status {
                hasAccess = true;
                return {};
              }));
  if (hasAccess) {
    TRY(EachRow(db->get(), "SELECT service_id, options FROM service_access",
                [&](const Row& row) -> base::Status {
                  contents.Access[static_cast<uint64_t>(row.Integer(0))] = row.Text(1);
                  return {};
                }));
  }
  return contents;
}

}  // namespace tunnelsmith::db
