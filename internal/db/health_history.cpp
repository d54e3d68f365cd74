/*
 * Keeps the health results of services in two forms: `health_results` holds one row per result,
 * `health_runs` one row per stretch of results in one state with no long gap between them.
 * MigrateHealthHistory creates the tables and moves an older `checks` table into them, and has to
 * run before results are appended. AppendChecks writes both forms together, extending a service's
 * latest run or opening a new one, and PruneChecks shortens both at a cutoff. The readers answer
 * from whichever form fits: single results from `health_results`, spans and the last time in a
 * state from `health_runs`. States are stored as small integers, which a States object, loaded
 * anew for each call, turns into names and back.
 */
#include "internal/db/health_history.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <compare>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "internal/db/connection.h"
#include "internal/db/store.h"

namespace tunnelsmith::db {
namespace {

using base::Fail;
using base::Result;
using base::Status;
using base::Time;

// A result's place in its service's history: the instant, then the order of results stored for
// the same instant.
struct Key {
  // Unix seconds, from Time::UnixSeconds().
  int64_t at = 0;
  // The nanoseconds within that second, from Time::Nanos().
  int64_t ns = 0;
  // 0 for the first result stored for an instant; a later one for the same instant gets the
  // highest number so far plus one, which keeps the primary key of `health_results` unique.
  int64_t seq = 0;
  // Compares the members in the order they are declared, the same order as the key columns of both
  // tables, so comparisons here agree with the ORDER BY clauses and row comparisons in the SQL.
  // Reordering the members would break that.
  friend auto operator<=>(const Key&, const Key&) = default;
};

// Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12 * 1000 + 345 = 12345. Used
// to measure the gap between two results, not to order them.
int64_t Millis(int64_t at, int64_t ns) { return at * 1000 + ns / 1000000; }
int64_t Millis(const Key& k) { return Millis(k.at, k.ns); }

// One run as stored, with what the writer needs to know of it.
struct Run {
  // Together with the service this is the primary key of the run's row, so a copy whose `first`
  // changes no longer refers to the row it was read from.
  Key first;
  // The key of the latest result in the run. The runs of one service do not overlap: the next one
  // begins after this key.
  Key last;
  // The UTC offset, in seconds, of the last result alone; none is kept for the first.
  int64_t lastOffset = 0;
  int64_t state = 0;
  // The text of the last result; each result that extends the run replaces it.
  std::string detail;
  bool stored = false;   // a row exists under `first`
  bool changed = false;  // the row lags behind this copy
};

// Drops the success value of Connection::Exec and keeps its error, so that a statement run for its
// effect or its row callback fits TRY and functions that return Status.
Status Exec(Connection& c, std::string_view sql, const std::vector<Value>& values = {},
            const RowFunction& onRow = nullptr) {
  auto done = c.Exec(sql, values, onRow);
  if (!done) return std::unexpected(done.error());
  return {};
}

// The codes of the states, assigned on first use.
class States {
 public:
  // Has to run before Code, Find or Name: on an object that was not loaded, Code would start again
  // at 0 and collide with a stored code.
  Status Load(Connection& c) {
    return Exec(c, "SELECT `code`, `name` FROM `health_states`", {}, [&](const Row& row) {
      names_[row.Integer(0)] = row.Text(1);
      codes_[row.Text(1)] = row.Integer(0);
      return Status();
    });
  }
  // Returns the code of `name`, storing a new row for a name not seen before. The insert belongs
  // to whatever transaction the caller has open on the connection.
  Result<int64_t> Code(Connection& c, const std::string& name) {
    if (auto it = codes_.find(name); it != codes_.end()) return it->second;
    // The map is ordered by code, so its last entry holds the highest: with 0, 1 and 4 stored the
    // next is 5. Gaps are not filled.
    const int64_t code = names_.empty() ? 0 : names_.rbegin()->first + 1;
    TRY(Exec(c, "INSERT INTO `health_states` (`code`, `name`) VALUES (?, ?)", {code, name}));
    names_[code] = name;
    codes_[name] = code;
    return code;
  }
  // Looks a name up without storing it; nullopt means that no result was ever stored under that
  // state.
  std::optional<int64_t> Find(const std::string& name) const {
    auto it = codes_.find(name);
    if (it == codes_.end()) return std::nullopt;
    return it->second;
  }
  // An unknown code gives an empty name rather than an error.
  std::string Name(int64_t code) const {
    auto it = names_.find(code);
    return it == names_.end() ? std::string() : it->second;
  }

 private:
  std::map<std::string, int64_t, std::less<>> codes_;
  std::map<int64_t, std::string> names_;
};

// Rows of one table, sent a few hundred at a time.
class Inserter {
 public:
  // `tail` follows the last row of each statement, for example an ON CONFLICT clause. The head and
  // the placeholders of one row are built once here and reused by each flush.
  Inserter(Connection& c, std::string_view table, std::initializer_list<std::string_view> columns,
           std::string tail = {})
      : c_(c), columns_(columns.size()), tail_(std::move(tail)) {
    head_ = fmt::format("INSERT INTO `{}` (", table);
    bool first = true;
    for (std::string_view column : columns) {
      fmt::format_to(std::back_inserter(head_), "{}`{}`", first ? "" : ",", column);
      first = false;
    }
    head_ += ") VALUES ";
    one_ = "(";
    for (size_t i = 0; i < columns_; ++i) one_ += i == 0 ? "?" : ",?";
    one_ += ')';
  }
  // Takes the values in the order of the constructor's columns, as many as there are columns; the
  // count is not checked. The rows are sent when the 400th arrives, so an error may concern rows
  // added by earlier calls.
  Status Add(std::initializer_list<Value> row) {
    values_.insert(values_.end(), row.begin(), row.end());
    if (++rows_ == kRows) return Flush();
    return {};
  }
  // The last rows are sent only by calling this: there is no destructor that does it, and rows
  // still held when the object goes away are lost. With nothing held it sends no statement.
  Status Flush() {
    if (rows_ == 0) return {};
    std::string sql = head_;
    for (size_t i = 0; i < rows_; ++i) sql += (i == 0 ? "" : ",") + one_;
    sql += tail_;
    TRY(Exec(c_, sql, values_));
    values_.clear();
    rows_ = 0;
    return {};
  }

 private:
  // The widest table written here has 10 columns, so a full statement binds 400 * 10 = 4000
  // values.
  static constexpr size_t kRows = 400;  // SQLite takes at most 32766 values in one statement
  Connection& c_;
  size_t columns_;
  std::string tail_;
  std::string head_;
  std::string one_;
  std::vector<Value> values_;
  size_t rows_ = 0;
};

// ReadRun reads these columns by position and InsertRun binds its values in this order, so the
// three change together.
constexpr std::string_view kRunColumns =
    "`first_at`,`first_ns`,`first_seq`,`last_at`,`last_ns`,`last_seq`,`last_offset`,`state`,"
    "`detail`";

// `from` is the position of the first run column in the row: 0 when the query selects the run
// columns alone, 1 when `service_id` stands before them.
Run ReadRun(const Row& row, int from) {
  return Run{
      .first = {row.Integer(from), row.Integer(from + 1), row.Integer(from + 2)},
      .last = {row.Integer(from + 3), row.Integer(from + 4), row.Integer(from + 5)},
      .lastOffset = row.Integer(from + 6),
      .state = row.Integer(from + 7),
      .detail = row.Text(from + 8),
      .stored = true,
      .changed = false,
  };
}

// The run that begins last is also the one that ends last, as runs of a service do not overlap.
// Gives nullopt for a service without runs.
Result<std::optional<Run>> LatestRun(Connection& c, uint64_t serviceID) {
  std::optional<Run> run;
  TRY(Exec(c,
           fmt::format("SELECT {} FROM `health_runs` WHERE `service_id` = ? ORDER BY `first_at` "
                       "DESC, `first_ns` DESC, `first_seq` DESC LIMIT 1",
                       kRunColumns),
           {serviceID}, [&](const Row& row) {
             run = ReadRun(row, 0);
             return Status();
           }));
  return run;
}

// A plain insert: a run already stored under the same service and `first` makes it fail, unlike
// the upsert of AppendChecks.
Status InsertRun(Connection& c, uint64_t serviceID, const Run& r) {
  return Exec(c,
              fmt::format("INSERT INTO `health_runs` (`service_id`,{}) VALUES "
                          "(?,?,?,?,?,?,?,?,?,?)",
                          kRunColumns),
              {serviceID, r.first.at, r.first.ns, r.first.seq, r.last.at, r.last.ns, r.last.seq,
               r.lastOffset, r.state, r.detail});
}

// Finds the row by its start and rewrites only its end. The state is left out, since a run keeps
// its state for as long as it exists.
Status UpdateRun(Connection& c, uint64_t serviceID, const Run& r) {
  return Exec(c,
              "UPDATE `health_runs` SET `last_at` = ?, `last_ns` = ?, `last_seq` = ?, "
              "`last_offset` = ?, `detail` = ? WHERE `service_id` = ? AND `first_at` = ? AND "
              "`first_ns` = ? AND `first_seq` = ?",
              {r.last.at, r.last.ns, r.last.seq, r.lastOffset, r.detail, serviceID, r.first.at,
               r.first.ns, r.first.seq});
}

// Writes the copy `r` of a run when the stored row lags behind it: new runs and changed ones go
// to `runs` alike, which inserts or updates.
Status SaveRun(Inserter& runs, uint64_t serviceID, Run& r) {
  if (!r.stored || r.changed) {
    TRY(runs.Add({serviceID, r.first.at, r.first.ns, r.first.seq, r.last.at, r.last.ns, r.last.seq,
                  r.lastOffset, r.state, r.detail}));
  }
  r.stored = true;
  r.changed = false;
  return {};
}

// The result next to `k` in its service's history: the latest before it, or the earliest after.
struct Neighbour {
  Key key;
  int64_t offset = 0;
  std::string detail;
};
// The plain bound on `checked_at` takes in the whole second of `k`, and the row comparison then
// makes the exact cut. That comparison is strict because AppendChecks has already stored the
// result `k` itself, which would otherwise be found as its own neighbour.
Result<std::optional<Neighbour>> NeighbourOf(Connection& c, uint64_t serviceID, const Key& k,
                                             bool before) {
  std::optional<Neighbour> found;
  TRY(Exec(c,
           fmt::format("SELECT `checked_at`, `checked_ns`, `seq`, `utc_offset`, `detail` FROM "
                       "`health_results` WHERE `service_id` = ? AND `checked_at` {}= ? AND "
                       "(`checked_at`, `checked_ns`, `seq`) {} (?, ?, ?) ORDER BY `checked_at` "
                       "{}, `checked_ns` {}, `seq` {} LIMIT 1",
                       before ? "<" : ">", before ? "<" : ">", before ? "DESC" : "ASC",
                       before ? "DESC" : "ASC", before ? "DESC" : "ASC"),
           {serviceID, k.at, k.at, k.ns, k.seq}, [&](const Row& row) {
             found = Neighbour{.key = {row.Integer(0), row.Integer(1), row.Integer(2)},
                               .offset = row.Integer(3),
                               .detail = row.Text(4)};
             return Status();
           }));
  return found;
}

// A result stored earlier than its service's latest (two rounds at once, a clock set back): the
// run around it is split where its state differs, or it makes a run of its own.
Status InsertEarlier(Connection& c, uint64_t serviceID, const Key& k, int64_t offset, int64_t state,
                     const std::string& detail) {
  // The last run that begins before `k`; no other run can contain it.
  std::optional<Run> around;
  TRY(Exec(c,
           fmt::format("SELECT {} FROM `health_runs` WHERE `service_id` = ? AND (`first_at`, "
                       "`first_ns`, `first_seq`) < (?, ?, ?) ORDER BY `first_at` DESC, "
                       "`first_ns` DESC, `first_seq` DESC LIMIT 1",
                       kRunColumns),
           {serviceID, k.at, k.ns, k.seq}, [&](const Row& row) {
             around = ReadRun(row, 0);
             return Status();
           }));
  const Run alone{.first = k, .last = k, .lastOffset = offset, .state = state, .detail = detail};
  // The result comes before every run of the service, or after the end of the run before it, so no
  // run has to be split.
  if (!around || around->last < k) return InsertRun(c, serviceID, alone);
  // The end, and with it the stored detail and offset, belongs to a later result, so the row needs
  // no change.
  if (around->state == state) return {};  // inside a run of its own state: the run holds
  auto before = NeighbourOf(c, serviceID, k, true);
  if (!before) return Fail(before.error());
  auto after = NeighbourOf(c, serviceID, k, false);
  if (!after) return Fail(after.error());
  // `k` lies before the end of the run, and that end is itself a stored result, so a later
  // neighbour has to exist. Without one the tables disagree, and the error stops the write instead
  // of inventing a start for the tail.
  if (!*after) return Fail("the health history is inconsistent: a run ends after its results");
  Run tail = *around;
  // The tail keeps the end, offset and detail of the old run; only its start moves, which gives it
  // a row key of its own.
  tail.first = (*after)->key;
  // The head survives only if the earlier neighbour belongs to this run. If it lies before the
  // run's start, or there is none, nothing of the run is left in front of `k` and its row is
  // removed.
  if (*before && around->first <= (*before)->key) {
    Run head = *around;
    head.last = (*before)->key;
    head.lastOffset = (*before)->offset;
    head.detail = (*before)->detail;
    TRY(UpdateRun(c, serviceID, head));
  } else {
    TRY(Exec(c,
             "DELETE FROM `health_runs` WHERE `service_id` = ? AND `first_at` = ? AND "
             "`first_ns` = ? AND `first_seq` = ?",
             {serviceID, around->first.at, around->first.ns, around->first.seq}));
  }
  TRY(InsertRun(c, serviceID, alone));
  return InsertRun(c, serviceID, tail);
}

// The older table may hold a time as text or as a number. A number above 10^12 is read as
// milliseconds, a smaller one as seconds: 1700000000123 becomes 1700000000 s and 123000000 ns. A
// value that is neither text nor integer gives a default Time.
Time ReadLegacyTime(const Value& value) {
  if (const std::string* s = value.AsText()) return Time::Parse(*s);
  if (const int64_t* n = value.AsInteger()) {
    if (*n > 1'000'000'000'000)
      return Time::FromUnix(*n / 1000, static_cast<int32_t>(*n % 1000) * 1'000'000);
    return Time::FromUnix(*n);
  }
  return Time();
}

// How much of the older `checks` table one writing transaction moves: the services it takes
// until their results reach kConvertRows (or kConvertServices of them), so that the store's other
// writers wait for one batch, not for the whole table.
constexpr size_t kConvertRows = 50'000;
constexpr size_t kConvertServices = 500;
// The pause between two batches: longer than the longest sleep of SQLite's busy handler, so that
// a writer waiting for the store gets it before the next batch does.
constexpr std::chrono::milliseconds kConvertPause{150};

// Moves one service's rows of the older `checks` table into the history and deletes them there,
// inside the caller's writing transaction. Returns how many it moved.
Result<size_t> ConvertLegacyService(Connection& c, uint64_t serviceID) {
  struct Old {
    int64_t id;
    Check check;
  };
  std::vector<Old> rows;
  // Read without ORDER BY: the stored times may be in mixed forms, which the database would not
  // sort by instant, so they are sorted below once parsed.
  TRY(Exec(c,
           "SELECT `id`, `checked_at`, `state`, `detail`, `latency_ms` FROM `checks` WHERE "
           "`service_id` = ?",
           {serviceID}, [&](const Row& row) {
             Check check{.ID = 0,
                         .ServiceID = serviceID,
                         .CheckedAt = ReadLegacyTime(row.Get(1)),
                         .State = row.Text(2),
                         .Detail = row.Text(3),
                         .LatencyMs = std::nullopt};
             // A missing or negative latency becomes "none", since the field is unsigned and a
             // negative number would turn into a huge one.
             if (!row.Get(4).IsNull() && row.Integer(4) >= 0) {
               check.LatencyMs = static_cast<uint64_t>(row.Integer(4));
             }
             rows.push_back({row.Integer(0), std::move(check)});
             return Status();
           }));
  // Oldest first, so that AppendChecks can mostly extend the latest run instead of taking its slow
  // path for earlier results. The old id breaks ties and so keeps the order of results of one
  // instant.
  std::ranges::sort(rows, [](const Old& a, const Old& b) {
    return std::tuple(a.check.CheckedAt.UnixSeconds(), a.check.CheckedAt.Nanos(), a.id) <
           std::tuple(b.check.CheckedAt.UnixSeconds(), b.check.CheckedAt.Nanos(), b.id);
  });
  std::vector<Check> checks;
  checks.reserve(rows.size());
  for (Old& old : rows) checks.push_back(std::move(old.check));
  // Copy and deletion share the caller's transaction, so a failure between them leaves the rows in
  // `checks` and nothing in the history.
  TRY(AppendChecks(c, checks));
  TRY(Exec(c, "DELETE FROM `checks` WHERE `service_id` = ?", {serviceID}));
  return checks.size();
}

// One batch of the conversion in a writing transaction of its own: the next services of the
// older table moved, or the table dropped once it is empty (or gone: another process converted
// it meanwhile). Returns whether anything is left to convert.
Result<bool> ConvertLegacyBatch(Connection& c) {
  // Asked again inside each transaction, because another process may have dropped the table since
  // the last batch.
  auto still = HasTable(c, "checks");
  if (!still) return Fail(still.error());
  if (!*still) return false;
  std::vector<uint64_t> services;
  TRY(Exec(c,
           fmt::format("SELECT DISTINCT `service_id` FROM `checks` ORDER BY `service_id` LIMIT {}",
                       kConvertServices),
           {}, [&](const Row& row) {
             services.push_back(static_cast<uint64_t>(row.Integer(0)));
             return Status();
           }));
  // The table is dropped only by a batch that finds it empty, so the batch that moves the last
  // rows still returns true and one more follows.
  if (services.empty()) {
    TRY(Exec(c, "DROP TABLE `checks`"));
    return false;
  }
  size_t moved = 0;
  for (uint64_t serviceID : services) {
    auto n = ConvertLegacyService(c, serviceID);
    if (!n) return Fail(n.error());
    moved += *n;
    // Checked after a whole service, so a batch may exceed the limit: with services of 30000 rows
    // each, it stops after the second at 60000. At least one service is moved each time, so the
    // conversion always advances.
    if (moved >= kConvertRows) break;
  }
  return true;
}

}  // namespace

// May be called again at any time: the tables are created only if absent, and without a `checks`
// table nothing else happens. It begins and commits transactions of its own for the conversion, so
// the caller must not have one open on `c` by then.
Status MigrateHealthHistory(Connection& c) {
  const Dialect& d = c.dialect();
  const bool sqlite = d.driver == Driver::kSqlite;
  const auto column = [&](std::string_view name, std::string_view declaration) {
    return fmt::format("`{}` {}", name, d.Declaration(declaration));
  };
  // WITHOUT ROWID makes SQLite store the rows in primary key order, which puts the results of one
  // service next to each other in time order. PostgreSQL has no such clause. The tail also closes
  // the column list, so the statements below leave that parenthesis out.
  const std::string tail = sqlite ? ") WITHOUT ROWID" : ")";
  TRY(Exec(c, fmt::format("CREATE TABLE IF NOT EXISTS `health_states` ({},{},PRIMARY KEY "
                          "(`code`))",
                          column("code", "integer NOT NULL"), column("name", "text NOT NULL"))));
  TRY(Exec(c, fmt::format("CREATE TABLE IF NOT EXISTS `health_results` ({},{},{},{},{},{},{},{},"
                          "PRIMARY KEY (`service_id`,`checked_at`,`checked_ns`,`seq`){}",
                          column("service_id", "integer NOT NULL"),
                          column("checked_at", "integer NOT NULL"),
                          column("checked_ns", "integer NOT NULL"),
                          column("seq", "integer NOT NULL"), column("state", "integer NOT NULL"),
                          column("detail", "text NOT NULL"), column("latency_ms", "integer"),
                          column("utc_offset", "integer NOT NULL"), tail)));
  TRY(Exec(c, fmt::format(
                  "CREATE TABLE IF NOT EXISTS `health_runs` ({},{},{},{},{},{},{},{},{},{},"
                  "PRIMARY KEY (`service_id`,`first_at`,`first_ns`,`first_seq`){}",
                  column("service_id", "integer NOT NULL"), column("first_at", "integer NOT NULL"),
                  column("first_ns", "integer NOT NULL"), column("first_seq", "integer NOT NULL"),
                  column("last_at", "integer NOT NULL"), column("last_ns", "integer NOT NULL"),
                  column("last_seq", "integer NOT NULL"), column("last_offset", "integer NOT NULL"),
                  column("state", "integer NOT NULL"), column("detail", "text NOT NULL"), tail)));
  auto legacy = HasTable(c, "checks");
  if (!legacy) return Fail(legacy.error());
  if (!*legacy) return {};
  // The rows leave by service; the index by time alone would make each deletion a scattered one.
  TRY(Exec(c, "DROP INDEX IF EXISTS `idx_checks_checked_at`"));
  // Each batch commits on its own: a conversion that stops part-way (the process ends, a batch
  // fails) leaves every result either in `checks` or in the history, and the next call goes on
  // from there. A writer of the older release that adds rows meanwhile has them moved too.
  for (bool more = true; more;) {
    // The write lock is taken before the batch reads anything, so no other writer can add rows
    // between reading a service's old results and deleting them.
    TRY(c.Control(d.beginWrite));
    Result<bool> batch = ConvertLegacyBatch(c);
    // COMMIT is tried only after a successful batch. A failed COMMIT is rolled back too, and the
    // outcome of the ROLLBACK is ignored so that the first error is the one reported.
    Status committed = batch ? c.Control("COMMIT") : Status();
    if (!batch || !committed) {
      (void)c.Control("ROLLBACK");
      return Fail(base::Wrap("failed to convert the table checks",
                             batch ? committed.error() : batch.error()));
    }
    more = *batch;
    // The batch is committed by now, so the pause holds no lock.
    if (more) std::this_thread::sleep_for(kConvertPause);
  }
  return {};
}

// Takes results of any services in any order, though it is quickest when each service's results
// come oldest first. It opens no transaction: results and runs go out in separate statements, so
// the caller's writing transaction has to hold them together.
Status AppendChecks(Connection& c, std::span<const Check> checks) {
  if (checks.empty()) return {};
  States states;
  TRY(states.Load(c));
  // Each service's latest run, read once: per service for a few, in one pass for a round.
  std::map<uint64_t, std::optional<Run>> latest;
  // Gives each service of the input an entry, empty until a run is found; an entry that stays
  // empty means the service has no history yet.
  for (const Check& check : checks) latest.try_emplace(check.ServiceID);
  if (latest.size() <= 16) {
    for (auto& [serviceID, run] : latest) {
      auto found = LatestRun(c, serviceID);
      if (!found) return Fail(found.error());
      run = std::move(*found);
    }
  } else {
    TRY(Exec(c, fmt::format("SELECT `service_id`,{} FROM `health_runs`", kRunColumns), {},
             [&](const Row& row) {
               auto it = latest.find(static_cast<uint64_t>(row.Integer(0)));
               if (it == latest.end()) return Status();
               Run run = ReadRun(row, 1);
               // Rows come in no fixed order, so the run with the greatest start is kept for each
               // service.
               if (!it->second || it->second->first < run.first) it->second = std::move(run);
               return Status();
             }));
  }
  Inserter results(c, "health_results",
                   {"service_id", "checked_at", "checked_ns", "seq", "state", "detail",
                    "latency_ms", "utc_offset"});
  // One statement for many runs, new or extended (the same form on both engines).
  Inserter runs(c, "health_runs",
                {"service_id", "first_at", "first_ns", "first_seq", "last_at", "last_ns",
                 "last_seq", "last_offset", "state", "detail"},
                " ON CONFLICT (`service_id`, `first_at`, `first_ns`, `first_seq`) DO UPDATE SET "
                "`last_at` = excluded.`last_at`, `last_ns` = excluded.`last_ns`, `last_seq` = "
                "excluded.`last_seq`, `last_offset` = excluded.`last_offset`, `detail` = "
                "excluded.`detail`");
  // `run` is the copy in memory of the service's latest run, and may be ahead of its row. No run
  // is added twice between two flushes: it is saved when a new one replaces it, before an earlier
  // result is handled, or at the end. PostgreSQL rejects an ON CONFLICT DO UPDATE that meets the
  // same row twice in one statement.
  for (const Check& check : checks) {
    auto state = states.Code(c, check.State);
    if (!state) return Fail(state.error());
    const Time& t = check.CheckedAt;
    Key k{t.UnixSeconds(), t.Nanos(), 0};
    const int64_t offset = t.OffsetSeconds();
    const Value latency = check.LatencyMs ? Value(static_cast<int64_t>(*check.LatencyMs)) : Value();
    std::optional<Run>& run = latest[check.ServiceID];
    // A second result for the instant of the latest one sorts right after it: after the key (100,
    // 0, 2) comes (100, 0, 3). It then counts as a later result and not as an earlier one.
    if (run && k.at == run->last.at && k.ns == run->last.ns) k.seq = run->last.seq + 1;
    if (run && k < run->last) {
      // Rare: everything so far goes to the tables, which this one then reads.
      TRY(results.Flush());
      TRY(SaveRun(runs, check.ServiceID, *run));
      TRY(runs.Flush());
      // max() over no rows returns one null row, which leaves -1 and so makes the number 0.
      int64_t seq = -1;
      TRY(Exec(c,
               "SELECT max(`seq`) FROM `health_results` WHERE `service_id` = ? AND "
               "`checked_at` = ? AND `checked_ns` = ?",
               {check.ServiceID, k.at, k.ns}, [&](const Row& row) {
                 if (!row.Get(0).IsNull()) seq = row.Integer(0);
                 return Status();
               }));
      k.seq = seq + 1;
      TRY(Exec(c,
               "INSERT INTO `health_results` (`service_id`,`checked_at`,`checked_ns`,`seq`,"
               "`state`,`detail`,`latency_ms`,`utc_offset`) VALUES (?,?,?,?,?,?,?,?)",
               {check.ServiceID, k.at, k.ns, k.seq, *state, check.Detail, latency, offset}));
      TRY(InsertEarlier(c, check.ServiceID, k, offset, *state, check.Detail));
      // The split may have replaced the latest run's row by a tail with another start, so the copy
      // in memory is read again before the next result uses it.
      auto reread = LatestRun(c, check.ServiceID);
      if (!reread) return Fail(reread.error());
      run = std::move(*reread);
      continue;
    }
    TRY(results.Add({check.ServiceID, k.at, k.ns, k.seq, *state, check.Detail, latency, offset}));
    // A run goes on only while the state is the same and the pause since its last result is at
    // most kRunGapMs; a longer silence starts a new run even in the same state.
    if (run && run->state == *state && Millis(k) - Millis(run->last) <= kRunGapMs) {
      run->last = k;
      run->lastOffset = offset;
      run->detail = check.Detail;
      run->changed = true;
      continue;
    }
    // The finished run has to be handed over before the next line overwrites the only copy of it.
    if (run) TRY(SaveRun(runs, check.ServiceID, *run));
    run = Run{.first = k,
              .last = k,
              .lastOffset = offset,
              .state = *state,
              .detail = check.Detail,
              .stored = false,
              .changed = false};
  }
  TRY(results.Flush());
  for (auto& [serviceID, run] : latest) {
    if (run) TRY(SaveRun(runs, serviceID, *run));
  }
  return runs.Flush();
}

// Oldest first, `since` itself included. The rows carry no id of their own, so Check::ID is left
// as it is by default.
Result<std::vector<Check>> ReadChecks(Store& store, uint64_t serviceID, Time since) {
  std::vector<Check> checks;
  Status read = store.WithConnection([&](Connection& c) -> Status {
    States states;
    TRY(states.Load(c));
    return Exec(
        c,
        "SELECT `checked_at`, `checked_ns`, `utc_offset`, `state`, `detail`, "
        "`latency_ms` FROM `health_results` WHERE `service_id` = ? AND `checked_at` >= ? "
        "AND (`checked_at`, `checked_ns`) >= (?, ?) ORDER BY `checked_at`, `checked_ns`, "
        "`seq`",
        {serviceID, since.UnixSeconds(), since.UnixSeconds(), since.Nanos()}, [&](const Row& row) {
          Check& check = checks.emplace_back();
          check.ServiceID = serviceID;
          check.CheckedAt = Time::FromUnix(row.Integer(0), static_cast<int32_t>(row.Integer(1)),
                                           static_cast<int32_t>(row.Integer(2)));
          check.State = states.Name(row.Integer(3));
          check.Detail = row.Text(4);
          // A result stored without latency has null here, and the field stays empty.
          if (row.IsInteger(5)) check.LatencyMs = static_cast<uint64_t>(row.Integer(5));
          return Status();
        });
  });
  if (!read) return Fail(read.error());
  return checks;
}

// A run counts when its last result is at or after `since`, so the first one of a service may
// begin earlier; its start is not cut to `since`. The join leaves out runs whose service is no
// longer in `services`. Runs come grouped by service, the newest service first, and oldest first
// within each.
Result<std::vector<HealthRun>> RunsSince(Store& store, Time since) {
  std::vector<HealthRun> runs;
  Status read = store.WithConnection([&](Connection& c) -> Status {
    States states;
    TRY(states.Load(c));
    return Exec(
        c,
        "SELECT r.`service_id`, s.`name`, r.`first_at`, r.`first_ns`, r.`last_at`, r.`last_ns`, "
        "r.`last_offset`, r.`state`, r.`detail` FROM `health_runs` r JOIN `services` s ON s.`id` "
        "= r.`service_id` WHERE (r.`last_at`, r.`last_ns`) >= (?, ?) ORDER BY s.`created_at` "
        "DESC, s.`id`, r.`first_at`, r.`first_ns`, r.`first_seq`",
        {since.UnixSeconds(), since.Nanos()}, [&](const Row& row) {
          runs.push_back(HealthRun{
              .ServiceID = static_cast<uint64_t>(row.Integer(0)),
              .Name = row.Text(1),
              .First = Time::FromUnix(row.Integer(2), static_cast<int32_t>(row.Integer(3))),
              .Last = Time::FromUnix(row.Integer(4), static_cast<int32_t>(row.Integer(5)),
                                     static_cast<int32_t>(row.Integer(6))),
              .State = states.Name(row.Integer(7)),
              .Detail = row.Text(8),
          });
          return Status();
        });
  });
  if (!read) return Fail(read.error());
  return runs;
}

// `until` itself is included; of several results for one instant the one stored last wins. Gives
// nullopt when the service has none that early.
Result<std::optional<Check>> LastCheckUntil(Store& store, uint64_t serviceID, Time until) {
  std::optional<Check> last;
  Status read = store.WithConnection([&](Connection& c) -> Status {
    States states;
    TRY(states.Load(c));
    return Exec(c,
                "SELECT `checked_at`, `checked_ns`, `utc_offset`, `state`, `detail`, "
                "`latency_ms` FROM `health_results` WHERE `service_id` = ? AND `checked_at` <= ? "
                "AND (`checked_at`, `checked_ns`) <= (?, ?) ORDER BY `checked_at` DESC, "
                "`checked_ns` DESC, `seq` DESC LIMIT 1",
                {serviceID, until.UnixSeconds(), until.UnixSeconds(), until.Nanos()},
                [&](const Row& row) {
                  Check check{.ID = 0,
                              .ServiceID = serviceID,
                              .CheckedAt = Time::FromUnix(row.Integer(0),
                                                          static_cast<int32_t>(row.Integer(1)),
                                                          static_cast<int32_t>(row.Integer(2))),
                              .State = states.Name(row.Integer(3)),
                              .Detail = row.Text(4),
                              .LatencyMs = std::nullopt};
                  if (row.IsInteger(5)) check.LatencyMs = static_cast<uint64_t>(row.Integer(5));
                  last = std::move(check);
                  return Status();
                });
  });
  if (!read) return Fail(read.error());
  return last;
}

// Answered from the runs: the end of the latest run in a state is the last result in that state,
// so no single results are searched.
Result<std::optional<Time>> LastCheckInState(Store& store, uint64_t serviceID,
                                             const std::string& state) {
  std::optional<Time> last;
  Status read = store.WithConnection([&](Connection& c) -> Status {
    // Before the migration has run there is no history, which counts as "never in this state" and
    // not as an error. `health_runs` is created after `health_states`, so once it exists the
    // states can be loaded.
    auto exists = HasTable(c, "health_runs");
    if (!exists) return Fail(exists.error());
    if (!*exists) return {};
    States states;
    TRY(states.Load(c));
    const std::optional<int64_t> code = states.Find(state);
    if (!code) return {};
    return Exec(c,
                "SELECT `last_at`, `last_ns`, `last_offset` FROM `health_runs` WHERE "
                "`service_id` = ? AND `state` = ? ORDER BY `last_at` DESC, `last_ns` DESC, "
                "`last_seq` DESC LIMIT 1",
                {serviceID, *code}, [&](const Row& row) {
                  last = Time::FromUnix(row.Integer(0), static_cast<int32_t>(row.Integer(1)),
                                        static_cast<int32_t>(row.Integer(2)));
                  return Status();
                });
  });
  if (!read) return Fail(read.error());
  return last;
}

// Removes what lies strictly before the cutoff; a result exactly at it stays. The order matters:
// results first, then the runs that ended, then the start of a run across the cutoff, which is
// looked up among the results left. No transaction is opened here, so the caller's has to keep the
// steps together.
Status PruneChecks(Connection& c, Time cutoff) {
  const int64_t at = cutoff.UnixSeconds();
  const int64_t ns = cutoff.Nanos();
  // The runs are few; only services whose oldest run began before the cutoff have results to
  // remove, each along its own key range, a few hundred services a statement.
  std::vector<uint64_t> services;
  TRY(Exec(c,
           "SELECT DISTINCT `service_id` FROM `health_runs` WHERE (`first_at`, `first_ns`) < "
           "(?, ?)",
           {at, ns}, [&](const Row& row) {
             services.push_back(static_cast<uint64_t>(row.Integer(0)));
             return Status();
           }));
  if (services.empty()) return {};
  constexpr size_t kPerStatement = 500;
  for (size_t from = 0; from < services.size(); from += kPerStatement) {
    std::vector<Value> values;
    std::string list;
    for (size_t i = from; i < std::min(services.size(), from + kPerStatement); ++i) {
      values.emplace_back(services[i]);
      list += list.empty() ? "?" : ",?";
    }
    // In the order of the statement's last three placeholders: the seconds for the plain bound on
    // `checked_at`, then seconds and nanoseconds for the exact comparison.
    values.insert(values.end(), {at, at, ns});
    TRY(Exec(c,
             fmt::format("DELETE FROM `health_results` WHERE `service_id` IN ({}) AND "
                         "`checked_at` <= ? AND (`checked_at`, `checked_ns`) < (?, ?)",
                         list),
             values));
  }
  // Has to come before the update below, which would otherwise give ended runs the same new start
  // as the one that goes on, and so the same primary key.
  TRY(Exec(c, "DELETE FROM `health_runs` WHERE (`last_at`, `last_ns`) < (?, ?)", {at, ns}));
  // A run that held the cutoff now begins at its first result left (its last one is left).
  return Exec(c,
              "UPDATE `health_runs` SET (`first_at`, `first_ns`, `first_seq`) = (SELECT "
              "r.`checked_at`, r.`checked_ns`, r.`seq` FROM `health_results` r WHERE "
              "r.`service_id` = `health_runs`.`service_id` ORDER BY r.`checked_at`, "
              "r.`checked_ns`, r.`seq` LIMIT 1) WHERE (`first_at`, `first_ns`) < (?, ?)",
              {at, ns});
}

}  // namespace tunnelsmith::db
