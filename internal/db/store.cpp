#include "internal/db/store.h"

#include <malloc.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "internal/base/cores.h"
#include "internal/db/trace.h"

namespace tunnelsmith::db {
namespace {

using base::ErrorKind;
using base::Status;
using base::Time;

base::Error Invalid(std::string message) {
  return base::Error(std::move(message), ErrorKind::kInvalid);
}

// Appends " WHERE " and the condition to `sql` and its values to `values`; a list value becomes
// "(?,?,...)" with its elements as values. A "?" inside a quoted text or name is no placeholder.
Status AppendWhere(std::string& sql, std::vector<Value>& values, const Where& where) {
  if (where.condition.empty()) return {};
  sql += " WHERE ";
  size_t placeholders = 0;
  char quote = 0;
  for (char c : where.condition) {
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '?' && placeholders++ < where.values.size()) {
      const Value& v = where.values[placeholders - 1];
      if (const Value::List* list = v.AsList()) {
        sql += '(';
        for (size_t i = 0; i < list->size(); ++i) sql += i == 0 ? "?" : ",?";
        if (list->empty()) sql += "NULL";
        sql += ')';
        values.insert(values.end(), list->begin(), list->end());
      } else {
        sql += '?';
        values.push_back(v);
      }
      continue;
    }
    sql += c;
  }
  if (placeholders != where.values.size()) {
    return std::unexpected(
        Invalid(fmt::format("condition {:?} has {} placeholders for {} values", where.condition,
                            placeholders, where.values.size())));
  }
  return {};
}

template <Record R>
std::string ColumnList(const Table<R>& table) {
  std::string out;
  for (size_t i = 1; i < table.fields.size(); ++i) {
    if (i > 1) out += ',';
    fmt::format_to(std::back_inserter(out), "`{}`", table.fields[i].column);
  }
  return out;
}

// Reads result rows into records, matching columns by name: a table migrated from an older
// layout may hold its columns in another order, and columns we do not know are skipped.
template <Record R>
class RecordReader {
 public:
  Status Read(const Row& row, R& record) {
    if (!mapped_) {
      const auto& fields = TableOf<R>().fields;
      for (int i = 0; i < row.Size(); ++i) {
        auto it = std::find_if(fields.begin(), fields.end(),
                               [&](const Field<R>& f) { return f.column == row.Name(i); });
        columns_.push_back(it == fields.end() ? nullptr : &*it);
      }
      mapped_ = true;
    }
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i] == nullptr) continue;
      const int column = static_cast<int>(i);
      if (!ReadDirect(row, column, record, *columns_[i])) {
        TRY(Set(record, *columns_[i], row.Get(column)));
      }
    }
    return {};
  }

  // The common cases, read in place: a text into a text field, a signed integer into an integer
  // field, a stored time text into a time. Everything else goes through Set, which reads the
  // same way but also converts.
  static bool ReadDirect(const Row& row, int column, R& record, const Field<R>& field) {
    return std::visit(
        [&](auto member) {
          auto& target = record.*member;
          using T = std::remove_cvref_t<decltype(target)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (!row.IsText(column)) return false;
            target.assign(row.TextView(column));
          } else if constexpr (std::is_same_v<T, int64_t>) {
            if (!row.IsInteger(column)) return false;
            target = row.Integer(column);
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            if (!row.IsInteger(column) || row.Integer(column) < 0) return false;
            target = static_cast<uint64_t>(row.Integer(column));
          } else if constexpr (std::is_same_v<T, Time>) {
            if (!row.IsText(column)) return false;
            target = Time::Parse(row.TextView(column));
          } else {
            return false;
          }
          return true;
        },
        field.member);
  }

 private:
  bool mapped_ = false;
  std::vector<const Field<R>*> columns_;
};

void Stamp(Port& r, const Time& now) {
  if (r.CreatedAt.IsZero()) r.CreatedAt = now;
  if (r.UpdatedAt.IsZero()) r.UpdatedAt = now;
}
void Stamp(Service& r, const Time& now) {
  if (r.CreatedAt.IsZero()) r.CreatedAt = now;
  if (r.UpdatedAt.IsZero()) r.UpdatedAt = now;
}
void Stamp(Log& r, const Time& now) {
  if (r.CreatedAt.IsZero()) r.CreatedAt = now;
}
void Stamp(Check& r, const Time& now) {
  if (r.CheckedAt.IsZero()) r.CheckedAt = now;
}

void Stamp(Token& r, const Time& now) {
  if (r.CreatedAt.IsZero()) r.CreatedAt = now;
}

bool HasUpdatedAt(std::string_view table) {
  return table != TableOf<Log>().name && table != TableOf<Check>().name &&
         table != TableOf<Token>().name;
}

}  // namespace

bool SupportsReturning(std::string_view version) {
  int parts[3] = {0, 0, 0};
  const char* p = version.data();
  const char* end = p + version.size();
  for (int& part : parts) {
    auto [next, ec] = std::from_chars(p, end, part);
    if (ec != std::errc()) break;
    p = next;
    if (p == end || *p != '.') break;
    ++p;
  }
  return std::tie(parts[0], parts[1], parts[2]) >= std::make_tuple(3, 35, 0);
}

// ---- Session -------------------------------------------------------------------------------

std::string_view Session::lockClause(RowLock lock) const {
  switch (lock) {
    case RowLock::kNone:
      return {};
    case RowLock::kWait:
      return dialect_.forUpdate;
    case RowLock::kSkipLocked:
      return dialect_.forUpdateSkipLocked;
  }
  return {};
}

base::Result<int64_t> Session::ExecTraced(Location location, const std::string& sql,
                                          const std::vector<Value>& values) {
  int64_t rows = 0;
  TRY(Traced(location, true, sql, values, rows, [&](Connection& c, int64_t& counted) -> Status {
    auto changed = c.Exec(sql, values);
    if (!changed) return std::unexpected(changed.error());
    counted = *changed;
    return {};
  }));
  return rows;
}

Status Session::Traced(Location location, bool write, const std::string& sql,
                       const std::vector<Value>& values, int64_t& rows,
                       const std::function<Status(Connection&, int64_t&)>& work) {
  const auto start = std::chrono::steady_clock::now();
  rows = 0;
  Status status = Run(write, [&](Connection& c) { return work(c, rows); });
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - start;
  trace::Write({.location = location,
                .milliseconds = elapsed.count(),
                .rows = status ? rows : 0,
                .sql = sql,
                .values = values,
                .error = status ? nullptr : &status.error()});
  return status;
}

template <Record R>
Status Session::Create(R& record, Location location) {
  return Create(std::span<R>(&record, 1), location);
}

template <Record R>
Status Session::Create(std::span<R> records, Location location) {
  if (records.empty()) return {};
  const Table<R>& table = TableOf<R>();
  const size_t width = table.fields.size() - 1;

  const Time now = Time::Now();
  std::string sql = fmt::format("INSERT INTO `{}` ({}) VALUES ", table.name, ColumnList(table));
  std::string list = "(";
  for (size_t i = 0; i < width; ++i) list += i == 0 ? "?" : ",?";
  list += ')';
  sql.reserve(sql.size() + records.size() * (list.size() + 1) + 16);
  std::vector<Value> values;
  values.reserve(records.size() * width);
  for (size_t r = 0; r < records.size(); ++r) {
    Stamp(records[r], now);
    if (r > 0) sql += ',';
    sql += list;
    for (size_t i = 1; i <= width; ++i) values.push_back(Get(records[r], table.fields[i]));
  }
  if (returning_) sql += " RETURNING `id`";

  std::vector<uint64_t> ids;
  int64_t rows = 0;
  TRY(Traced(location, true, sql, values, rows, [&](Connection& c, int64_t& counted) -> Status {
    ids.clear();
    if (returning_) {
      auto done = c.Exec(sql, values, [&](const Row& row) -> Status {
        ids.push_back(static_cast<uint64_t>(row.Integer(0)));
        return {};
      });
      if (!done) return std::unexpected(done.error());
    } else {
      auto done = c.Exec(sql, values);
      if (!done) return std::unexpected(done.error());
      // One statement's rows get consecutive IDs ending at the last inserted one.
      const auto last = static_cast<uint64_t>(c.LastInsertRowId());
      for (size_t i = records.size(); i > 0; --i) ids.push_back(last - i + 1);
    }
    counted = static_cast<int64_t>(ids.size());
    return {};
  }));
  // IDs grow in insertion order; sorting keeps that pairing whatever order RETURNING uses.
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < records.size() && i < ids.size(); ++i) records[i].ID = ids[i];
  return {};
}

template <Record R>
base::Result<int64_t> Session::Save(R& record, Location location) {
  const Table<R>& table = TableOf<R>();
  if (record.ID == 0) {
    return std::unexpected(
        Invalid(fmt::format("cannot save a {} record that was never stored", table.name)));
  }
  if (Time* updated = UpdatedAt(record)) *updated = Time::Now();
  std::string sql = fmt::format("UPDATE `{}` SET ", table.name);
  std::vector<Value> values;
  for (size_t i = 1; i < table.fields.size(); ++i) {
    if (i > 1) sql += ',';
    fmt::format_to(std::back_inserter(sql), "`{}`=?", table.fields[i].column);
    values.push_back(Get(record, table.fields[i]));
  }
  sql += " WHERE `id` = ?";
  values.push_back(Value(record.ID));

  return ExecTraced(location, sql, values);
}

template <Record R>
base::Result<int64_t> Session::Update(const Where& where, const Columns& columns,
                                      Location location) {
  return update<R>(where, columns, true, location);
}

template <Record R>
base::Result<int64_t> Session::UpdateKeepingTime(const Where& where, const Columns& columns,
                                                 Location location) {
  return update<R>(where, columns, false, location);
}

template <Record R>
base::Result<int64_t> Session::update(const Where& where, const Columns& columns, bool stamp,
                                      Location location) {
  const Table<R>& table = TableOf<R>();
  if (where.condition.empty()) {
    return std::unexpected(Invalid(fmt::format("refusing to update every row of {}", table.name)));
  }
  std::string sql = fmt::format("UPDATE `{}` SET ", table.name);
  std::vector<Value> values;
  for (const auto& [column, value] : columns) {
    auto known = std::find_if(table.fields.begin() + 1, table.fields.end(),
                              [&](const Field<R>& f) { return f.column == column; });
    if (known == table.fields.end()) {
      return std::unexpected(Invalid(fmt::format("{} has no column {:?}", table.name, column)));
    }
    if (!values.empty()) sql += ',';
    fmt::format_to(std::back_inserter(sql), "`{}`=?", column);
    values.push_back(value);
  }
  if (stamp && HasUpdatedAt(table.name) && !columns.contains("updated_at")) {
    if (!values.empty()) sql += ',';
    sql += "`updated_at`=?";
    values.push_back(Time::Now());
  }
  TRY(AppendWhere(sql, values, where));

  return ExecTraced(location, sql, values);
}

template <Record R>
base::Result<int64_t> Session::Delete(uint64_t id, Location location) {
  const std::string_view name = TableOf<R>().name;
  const std::string sql = fmt::format("DELETE FROM `{0}` WHERE `{0}`.`id` = ?", name);
  const std::vector<Value> values = {Value(id)};
  return ExecTraced(location, sql, values);
}

template <Record R>
base::Result<int64_t> Session::DeleteWhere(const Where& where, Location location) {
  const std::string_view name = TableOf<R>().name;
  if (where.condition.empty()) {
    return std::unexpected(Invalid(fmt::format("refusing to delete every row of {}", name)));
  }
  std::string sql = fmt::format("DELETE FROM `{}`", name);
  std::vector<Value> values;
  TRY(AppendWhere(sql, values, where));
  return ExecTraced(location, sql, values);
}

template <Record R>
base::Result<R> Session::First(const Query& query, Location location) {
  const std::string_view name = TableOf<R>().name;
  std::string sql = fmt::format("SELECT * FROM `{}`", name);
  std::vector<Value> values;
  TRY(AppendWhere(sql, values, query.where));
  sql += " ORDER BY ";
  if (!query.order.empty()) {
    sql += query.order;
    sql += ',';
  }
  fmt::format_to(std::back_inserter(sql), "`{}`.`id` LIMIT 1", name);
  sql += lockClause(query.lock);

  std::optional<R> found;
  int64_t rows = 0;
  TRY(Traced(location, false, sql, values, rows, [&](Connection& c, int64_t& counted) -> Status {
    found.reset();
    RecordReader<R> reader;
    auto done = c.Exec(sql, values, [&](const Row& row) -> Status {
      R record;
      TRY(reader.Read(row, record));
      found = std::move(record);
      return {};
    });
    if (!done) return std::unexpected(done.error());
    counted = found ? 1 : 0;
    if (!found) return base::Fail("record not found", ErrorKind::kNotFound);
    return {};
  }));
  return std::move(*found);
}

template <Record R>
base::Result<std::vector<R>> Session::Find(const Query& query, Location location) {
  std::vector<R> found;
  TRY(ForEach<R>(
      query, [&found] { found.clear(); },
      [&found](R& record) -> Status {
        found.push_back(std::move(record));
        return {};
      },
      location));
  return found;
}

template <Record R>
Status Session::ForEach(const Query& query, const std::function<void()>& begin,
                        const std::function<Status(R&)>& each, Location location) {
  std::string sql = fmt::format("SELECT * FROM `{}`", TableOf<R>().name);
  std::vector<Value> values;
  TRY(AppendWhere(sql, values, query.where));
  if (!query.order.empty()) {
    sql += " ORDER BY ";
    sql += query.order;
  }
  if (query.limit) {
    fmt::format_to(std::back_inserter(sql), " LIMIT {}", *query.limit);
  } else if (query.offset) {
    fmt::format_to(std::back_inserter(sql), " LIMIT {}", dialect_.noLimit);
  }
  if (query.offset) fmt::format_to(std::back_inserter(sql), " OFFSET {}", *query.offset);
  sql += lockClause(query.lock);

  int64_t rows = 0;
  return Traced(location, false, sql, values, rows, [&](Connection& c, int64_t& counted) -> Status {
    begin();
    counted = 0;
    RecordReader<R> reader;
    R record;
    auto done = c.Exec(sql, values, [&](const Row& row) -> Status {
      record = R{};
      TRY(reader.Read(row, record));
      TRY(each(record));
      ++counted;
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return {};
  });
}

template <Record R>
int64_t Session::Count(const Where& where, Location location) {
  return CountOrFail<R>(where, location).value_or(0);
}

template <Record R>
base::Result<int64_t> Session::CountOrFail(const Where& where, Location location) {
  std::string sql = fmt::format("SELECT count(*) FROM `{}`", TableOf<R>().name);
  std::vector<Value> values;
  TRY(AppendWhere(sql, values, where));

  int64_t count = 0;
  int64_t rows = 0;
  auto status =
      Traced(location, false, sql, values, rows, [&](Connection& c, int64_t& counted) -> Status {
        auto done = c.Exec(sql, values, [&](const Row& row) -> Status {
          count = row.Integer(0);
          return {};
        });
        if (!done) return std::unexpected(done.error());
        counted = 1;
        return {};
      });
  if (!status) return std::unexpected(status.error());
  return count;
}

#define TUNNELSMITH_INSTANTIATE(R)                                                           \
  template Status Session::Create<R>(R&, Location);                                          \
  template Status Session::Create<R>(std::span<R>, Location);                                \
  template base::Result<int64_t> Session::Save<R>(R&, Location);                             \
  template base::Result<int64_t> Session::Update<R>(const Where&, const Columns&, Location); \
  template base::Result<int64_t> Session::UpdateKeepingTime<R>(const Where&, const Columns&, \
                                                               Location);                    \
  template base::Result<int64_t> Session::Delete<R>(uint64_t, Location);                     \
  template base::Result<int64_t> Session::DeleteWhere<R>(const Where&, Location);            \
  template base::Result<R> Session::First<R>(const Query&, Location);                        \
  template base::Result<std::vector<R>> Session::Find<R>(const Query&, Location);            \
  template Status Session::ForEach<R>(const Query&, const std::function<void()>&,            \
                                      const std::function<Status(R&)>&, Location);           \
  template int64_t Session::Count<R>(const Where&, Location);                                \
  template base::Result<int64_t> Session::CountOrFail<R>(const Where&, Location);
TUNNELSMITH_INSTANTIATE(Port)
TUNNELSMITH_INSTANTIATE(Service)
TUNNELSMITH_INSTANTIATE(Log)
TUNNELSMITH_INSTANTIATE(Check)
TUNNELSMITH_INSTANTIATE(Token)
#undef TUNNELSMITH_INSTANTIATE

// ---- Store ---------------------------------------------------------------------------------

base::Result<std::shared_ptr<Store>> Store::Open(const std::string& path,
                                                 std::optional<bool> returning) {
  auto connection = Connection::Open(path);
  if (!connection) return std::unexpected(connection.error());
  std::string version;
  auto read = connection->Exec("select sqlite_version()", {}, [&](const Row& row) -> Status {
    version = row.Text(0);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  TRY(connection->Control("SELECT 1"));  // the connection answers

  std::shared_ptr<Store> store(new Store(path, "", returning.value_or(SupportsReturning(version)),
                                         SqliteDialect()));
  store->idle_.push_back(std::move(*connection));
  return store;
}

base::Result<std::shared_ptr<Store>> Store::OpenPostgres(const std::string& url) {
  auto connection = Connection::OpenPostgres(url);
  if (!connection) return std::unexpected(connection.error());
  TRY(connection->Control("SELECT 1"));  // the connection answers
  std::shared_ptr<Store> store(new Store("", url, true, PostgresDialect()));
  store->idle_.push_back(std::move(*connection));
  return store;
}

std::optional<uint32_t> Store::ChangeCount() {
  if (driver() != Driver::kPostgres) return std::nullopt;
  std::optional<uint32_t> count;
  (void)WithConnection([&](Connection& c) -> Status {
    auto read = c.Exec("SELECT n FROM changes", {}, [&](const Row& row) -> Status {
      count = static_cast<uint32_t>(row.Integer(0));
      return {};
    });
    if (!read) count.reset();
    return {};
  });
  return count;
}

Status Store::MakeChangeCounter() {
  if (driver() != Driver::kPostgres) return {};
  return WithConnection([&](Connection& c) -> Status {
    TRY(c.Control(dialect().beginWrite));
    Status made = c.Control(
        "CREATE TABLE IF NOT EXISTS changes (n bigint NOT NULL); INSERT INTO changes (n) SELECT 0 "
        "WHERE NOT EXISTS (SELECT 1 FROM changes)");
    if (made) made = c.Control("COMMIT");
    if (!made) (void)c.Control("ROLLBACK");
    return made;
  });
}

AdvisoryLocks& Store::advisoryLocks() {
  std::call_once(locksMade_, [this] {
    locks_ = std::make_unique<AdvisoryLocks>([this] { return OpenConnection(); });
  });
  return *locks_;
}

base::Result<Connection> Store::OpenConnection() const {
  if (driver() == Driver::kPostgres) return Connection::OpenPostgres(url_);
  return Connection::Open(path_);
}

namespace {
// Connections the calling thread holds, from any store.
thread_local int t_held = 0;
}  // namespace

Store::Store(std::string path, std::string url, bool returning, const Dialect& dialect)
    : Session(returning, dialect),
      path_(std::move(path)),
      url_(std::move(url)),
      maxLent_(std::max<size_t>(4, 2 * base::UsableCores())) {}

Store::~Store() = default;

base::Result<Connection> Store::Acquire() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (t_held == 0) returned_.wait(lock, [&] { return lent_ < maxLent_; });
    ++lent_;
    ++t_held;
    if (!idle_.empty()) {
      Connection c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  auto opened = OpenConnection();
  if (!opened) {
    std::lock_guard<std::mutex> lock(mutex_);
    --lent_;
    --t_held;
    returned_.notify_one();
  }
  return opened;
}

void Store::Release(Connection connection) {
  // A transaction left open would hold its locks for whoever takes the connection next.
  if (connection.InTransaction()) (void)connection.Control("ROLLBACK");
  std::vector<Connection> closing;  // closed after the lock is released
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --lent_;
    --t_held;
    // A connection to a server that went away is closed; the next one is opened afresh, to the
    // server that now takes writes.
    if (connection.Broken()) {
      closing.push_back(std::move(connection));
      // The others were most likely to the same server: they go too.
      for (Connection& c : idle_) closing.push_back(std::move(c));
      idle_.clear();
    } else {
      idle_.push_back(std::move(connection));
    }
    // A burst keeps its connections while it lasts (closing and opening them again as the load
    // wavers left more memory behind than keeping them); once nothing is lent, one warm
    // connection is left instead of as many as the burst used.
    const size_t keep = lent_ == 0 ? 1 : maxLent_;
    while (idle_.size() > keep) {
      closing.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    returned_.notify_one();
  }
  if (!closing.empty()) {
    closing.clear();
    // Their page caches go back to the system, not only to malloc's free lists.
    ::malloc_trim(0);
  }
}

Status Store::WithConnection(const std::function<Status(Connection&)>& work) {
  auto connection = Acquire();
  if (!connection) return std::unexpected(connection.error());
  Status status = work(*connection);
  Release(std::move(*connection));
  return status;
}

// A connection that the server dropped while it lay idle (a restart, a failover) is only found out
// by the next statement on it. A read, and a transaction whose BEGIN failed, changed nothing, so
// they run once more on a new connection.
namespace {
constexpr const char* kBumpChanges = "UPDATE changes SET n = n + 1";

bool Lost(const Status& status, const Connection& connection) {
  return !status && status.error().kind() == ErrorKind::kUnavailable && connection.Broken();
}
}  // namespace

Status Store::Run(bool write, const std::function<Status(Connection&)>& work) {
  if (write) return Transaction([&](Tx& tx) { return work(tx.connection_); });
  for (int attempt = 0;; ++attempt) {
    bool lost = false;
    Status status = WithConnection([&](Connection& c) {
      Status done = work(c);
      lost = Lost(done, c);
      return done;
    });
    if (!lost || attempt > 0) return status;
  }
}

Status Store::Transaction(const std::function<Status(Tx&)>& work) {
  return InTransaction(dialect().beginWrite, work);
}

Status Store::RowLockedTransaction(const std::function<Status(Tx&)>& work) {
  return InTransaction(dialect().beginRowLocked, work);
}

Status Store::InTransaction(const char* begin, const std::function<Status(Tx&)>& work) {
  for (int attempt = 0;; ++attempt) {
    bool lost = false;
    Status status = InTransactionOnce(begin, work, lost);
    if (!lost || attempt > 0) return status;
  }
}

Status Store::InTransactionOnce(const char* begin, const std::function<Status(Tx&)>& work,
                                bool& lost) {
  return WithConnection([&](Connection& c) -> Status {
    if (Status began = c.Control(begin); !began) {
      lost = Lost(began, c);
      return began;
    }
    Tx tx(c, returning());
    Status status = work(tx);
    // Readers tell from the counter whether anything was committed since they last looked; it
    // moves in the same transaction as what it counts.
    if (status && driver() == Driver::kPostgres) status = c.Control(kBumpChanges);
    if (status) status = c.Control("COMMIT");
    if (!status) (void)c.Control("ROLLBACK");
    return status;
  });
}

// ---- Tx ------------------------------------------------------------------------------------

Status Tx::Run(bool, const std::function<Status(Connection&)>& work) { return work(connection_); }

}  // namespace tunnelsmith::db
