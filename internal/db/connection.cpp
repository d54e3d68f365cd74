#include "internal/db/connection.h"

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <utility>

namespace tunnelsmith::db {
namespace {

using base::Error;
using base::ErrorKind;
using base::Status;

constexpr int kBusyTimeoutMs = 5000;

ErrorKind KindOf(int code) {
  switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_FULL:
      return ErrorKind::kUnavailable;
    case SQLITE_CONSTRAINT:
      return ErrorKind::kConflict;
    default:
      return ErrorKind::kOther;
  }
}

// SQLite's message; for open and I/O failures the system's reason too, since "unable to open
// database file" alone does not tell a missing folder from a refused permission.
Error ErrorOf(sqlite3* db, int code) {
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  const int primary = code & 0xFF;
  if (db != nullptr && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)) {
    if (int errnum = sqlite3_system_errno(db); errnum != 0) {
      message += ": ";
      message += base::SystemMessage(errnum);
    }
  }
  return Error(std::move(message), KindOf(code));
}

struct StatementCloser {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementCloser>;

class SqliteLink final : public Link {
 public:
  explicit SqliteLink(sqlite3* db) : db_(db) {}
  SqliteLink(const SqliteLink&) = delete;
  SqliteLink& operator=(const SqliteLink&) = delete;
  ~SqliteLink() override {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }

  base::Result<int64_t> Exec(std::string_view sql, std::span<const Value> values,
                             const RowFunction& on_row, std::vector<std::string>* columns) override;
  Status Control(const char* sql) override;
  int64_t LastInsertRowId() const override { return sqlite3_last_insert_rowid(db_); }
  bool InTransaction() const override { return sqlite3_get_autocommit(db_) == 0; }
  bool Broken() const override { return false; }
  const Dialect& dialect() const override { return SqliteDialect(); }

 private:
  Error LastError(int code) const { return ErrorOf(db_, code); }

  sqlite3* db_ = nullptr;
};

}  // namespace

int SqliteRow::Size() const { return sqlite3_column_count(stmt_); }
std::string_view SqliteRow::Name(int column) const { return sqlite3_column_name(stmt_, column); }
int64_t SqliteRow::Integer(int column) const { return sqlite3_column_int64(stmt_, column); }
bool SqliteRow::IsInteger(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER;
}
bool SqliteRow::IsText(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_TEXT;
}

Value SqliteRow::Get(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_NULL:
      return Value();
    case SQLITE_INTEGER:
      return Value(static_cast<int64_t>(sqlite3_column_int64(stmt_, column)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt_, column));
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
      const int size = sqlite3_column_bytes(stmt_, column);
      return Value(std::string(text == nullptr ? "" : text, static_cast<size_t>(size)));
    }
  }
}

std::string SqliteRow::Text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return std::string(text == nullptr ? "" : text,
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view SqliteRow::TextView(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

base::Result<Connection> Connection::Open(const std::string& path) {
  // SQLite counts every allocation under one process-wide mutex unless told not to: with the
  // read API's requests on both cores, that mutex was where their statements met. Nothing here
  // reads the counts. It must be said before SQLite's first use; a later call changes nothing.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* raw = nullptr;
  // A connection is used by one thread at a time (the store lends it out whole), so SQLite's
  // own mutex around every call would guard nothing: it cost a list of 1,000 services a fifth
  // of its instructions, two lock pairs for each column read.
  const int code =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection connection(std::make_unique<SqliteLink>(raw));  // closes the handle on every path
  if (code != SQLITE_OK) return std::unexpected(ErrorOf(raw, code));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  TRY(connection.Control("PRAGMA locking_mode = NORMAL"));
  TRY(connection.Control("PRAGMA synchronous = NORMAL"));
  return connection;
}

base::Result<int64_t> SqliteLink::Exec(std::string_view sql, std::span<const Value> values,
                                       const RowFunction& on_row,
                                       std::vector<std::string>* columns) {
  sqlite3_stmt* raw = nullptr;
  int code = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  StatementPtr stmt(raw);
  if (code != SQLITE_OK) return std::unexpected(LastError(code));
  if (stmt == nullptr) return 0;  // only white space or a comment
  if (columns != nullptr) {
    columns->clear();
    for (int i = 0; i < sqlite3_column_count(raw); ++i)
      columns->emplace_back(sqlite3_column_name(raw, i));
  }

  // Texts outlive the statement, so SQLite may read them in place. Times are rendered here,
  // once for a run of equal ones: the records of a batch share their times.
  const base::Time* rendered = nullptr;
  std::string time_text;
  for (int i = 0; i < static_cast<int>(values.size()); ++i) {
    const Value& v = values[static_cast<size_t>(i)];
    if (const int64_t* n = v.AsInteger()) {
      code = sqlite3_bind_int64(raw, i + 1, *n);
    } else if (const std::string* s = v.AsText()) {
      code = sqlite3_bind_text64(raw, i + 1, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (const base::Time* t = v.AsTime()) {
      if (rendered == nullptr || !(*rendered == *t)) {
        time_text = t->StoredText();
        rendered = t;
      }
      code = sqlite3_bind_text64(raw, i + 1, time_text.data(), time_text.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    } else if (const double* d = v.AsReal()) {
      code = sqlite3_bind_double(raw, i + 1, *d);
    } else if (v.IsNull()) {
      code = sqlite3_bind_null(raw, i + 1);
    } else {
      return base::Fail("a list can only stand for \"IN ?\"", base::ErrorKind::kInvalid);
    }
    if (code != SQLITE_OK) return std::unexpected(LastError(code));
  }

  const sqlite3_int64 changed_before = sqlite3_total_changes64(db_);
  while ((code = sqlite3_step(raw)) == SQLITE_ROW) {
    if (on_row) TRY(on_row(SqliteRow(raw)));
  }
  if (code != SQLITE_DONE) return std::unexpected(LastError(code));
  // sqlite3_changes64 keeps the count of the last statement that changed rows, so it only
  // speaks for this one when the total moved.
  if (sqlite3_total_changes64(db_) == changed_before) return 0;
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

Status SqliteLink::Control(const char* sql) {
  const int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return std::unexpected(LastError(code));
  return {};
}

base::Result<bool> HasTable(Connection& c, std::string_view name) {
  bool exists = false;
  const std::vector<Value> values = {Value(std::string(name))};
  base::Result<int64_t> ran = c.Exec(c.dialect().hasTable, values, [&](const Row&) -> base::Status {
    exists = true;
    return {};
  });
  if (!ran) return std::unexpected(ran.error());
  return exists;
}

}  // namespace tunnelsmith::db
