// Store: the access layer over one SQLite file or one PostgreSQL database. It pools connections (opened on demand, a few
// kept idle for reuse) and offers the record operations on Port, Service and Log, each one SQL
// statement of a fixed shape. A Store is shared by every thread of the process.
//
// Every statement is traced on standard output (trace.h) once it completes. The location shown
// is the caller's: each operation takes a std::source_location defaulted at the call site, so
// leave that argument out.
//
//   auto port = db->First<Port>({.where = {"status = ?", {"free"}}, .order = "port ASC"});
//   int64_t used = db->Count<Port>({"status = ?", {"used"}});
//   auto rows = db->Update<Port>({"port = ?", {10000}}, {{"status", "free"}, {"domain", ""}});
//   base::Status s = db->Transaction([&](Tx& tx) -> base::Status {
//     auto port = tx.First<Port>({.where = {"status = ?", {"free"}}, .order = "port ASC"});
//     if (!port) return std::unexpected(port.error());
//     port->Status = "used";
//     TRY(tx.Save(*port));
//     return {};
//   });
//
// Conditions and orders are SQL written by our own code ("status = ?", "port ASC") and appear
// in the statement as written: never build them from outside input. Values always travel
// separately and are bound to the "?" in order; a Value::List stands for "(?,?,...)".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/db/advisory_locks.h"
#include "internal/db/connection.h"
#include "internal/db/records.h"
#include "internal/db/schema.h"
#include "internal/db/value.h"

namespace tunnelsmith::db {

// The rows an operation works on: {"status = ?", {"free"}}. An empty condition means all rows.
struct Where {
  std::string condition{};
  std::vector<Value> values{};  // one per "?" of the condition
};

// What a query inside a transaction does to the rows it reads. On SQLite nothing: its writing
// transaction holds the whole file. On PostgreSQL they stay locked until the transaction ends,
// waiting for rows another transaction holds (kWait) or passing those over (kSkipLocked).
enum class RowLock { kNone, kWait, kSkipLocked };

struct Query {
  Where where{};
  std::string order{};              // "created_at DESC"; empty: none
  std::optional<int64_t> limit{};   // LIMIT n when set
  std::optional<int64_t> offset{};  // OFFSET m when set (after "LIMIT -1" when there is no limit)
  RowLock lock = RowLock::kNone;
};

// Chosen columns and their new values, by column name; written in ascending name order.
using Columns = std::map<std::string, Value, std::less<>>;

class Tx;

// The record operations, on the store (each statement on a pooled connection) or on a
// transaction (each statement on the transaction's connection). Inserts, updates and deletes
// issued on the store run in a writing transaction of their own; queries and counts run
// without one. Errors are SQLite's texts unchanged: "UNIQUE constraint failed: ports.port"
// (kind kConflict), "database is locked" (kUnavailable, after waiting up to 5000 ms).
class Session {
 public:
  using Location = std::source_location;

  virtual ~Session() = default;

  // Inserts the record and sets its ID: INSERT INTO `t` (every column but `id`, in table
  // order) VALUES (?,...) RETURNING `id`. A zero CreatedAt or UpdatedAt is set to now. An ID
  // the record already holds is not written; SQLite assigns a new one.
  template <Record R>
  base::Status Create(R& record, Location location = Location::current());
  // Inserts a batch in one statement, one value list per record, all stamped with the same now,
  // and sets their IDs in order. An empty batch sends nothing. SQLite takes at most 32766
  // values per statement (Port has 7 per record).
  template <Record R>
  base::Status Create(std::span<R> records, Location location = Location::current());

  // Writes the whole stored record back by its ID with UpdatedAt set to now: UPDATE `t` SET
  // `col`=?,... (every column but `id`) WHERE `id` = ?. Returns the rows changed (0 when the
  // row is gone). A record whose ID is 0 was never stored and is refused (kInvalid).
  template <Record R>
  base::Result<int64_t> Save(R& record, Location location = Location::current());

  // Sets the chosen columns of every row that meets `where`, plus `updated_at` = now where the
  // table has it: UPDATE `t` SET `a`=?,`b`=?,`updated_at`=? WHERE condition. Returns the rows
  // changed. An empty condition or a column the table lacks is refused (kInvalid).
  template <Record R>
  base::Result<int64_t> Update(const Where& where, const Columns& columns,
                               Location location = Location::current());
  // The same without `updated_at`: only the chosen columns change, so each row keeps its own
  // time (UPDATE `t` SET `a`=?,`b`=? WHERE condition).
  template <Record R>
  base::Result<int64_t> UpdateKeepingTime(const Where& where, const Columns& columns,
                                          Location location = Location::current());

  // DELETE FROM `t` WHERE `t`.`id` = ?. Returns the rows changed.
  template <Record R>
  base::Result<int64_t> Delete(uint64_t id, Location location = Location::current());

  // DELETE FROM `t` WHERE condition: every row that meets `where`. Returns the rows changed. An
  // empty condition is refused (kInvalid).
  template <Record R>
  base::Result<int64_t> DeleteWhere(const Where& where, Location location = Location::current());

  // The first record that meets the query's condition, in its order and then by ID:
  // SELECT * FROM `t` WHERE ... ORDER BY order,`t`.`id` LIMIT 1. Fails with "record not
  // found" (kNotFound) when no row meets it. The query's limit and offset are not used.
  template <Record R>
  base::Result<R> First(const Query& query = {}, Location location = Location::current());

  // Every record that meets the query: SELECT * FROM `t` [WHERE ...] [ORDER BY ...] [LIMIT n]
  // [OFFSET m]. Nothing found is an empty list.
  template <Record R>
  base::Result<std::vector<R>> Find(const Query& query = {},
                                    Location location = Location::current());

  // The records of the same query handed to `each` one at a time as they are read, none kept
  // (`each` may move from its record): for a caller that turns them into something smaller.
  // `begin` runs before the first (and again when the read starts over on a new connection, so
  // that the caller drops what it made); an error `each` returns ends the read with that error.
  template <Record R>
  base::Status ForEach(const Query& query, const std::function<void()>& begin,
                       const std::function<base::Status(R&)>& each,
                       Location location = Location::current());

  // SELECT count(*) FROM `t` [WHERE ...]. A count that fails reads 0; the trace shows why.
  template <Record R>
  int64_t Count(const Where& where = {}, Location location = Location::current());
  // The same count, failing with the store's error instead of reading 0.
  template <Record R>
  base::Result<int64_t> CountOrFail(const Where& where = {},
                                    Location location = Location::current());

 protected:
  Session(bool returning, const Dialect& dialect) : returning_(returning), dialect_(dialect) {}
  bool returning() const { return returning_; }

 public:
  const Dialect& dialect() const { return dialect_; }

 protected:

  // Lends a connection to `work`: on the store a pooled one, inside a writing transaction of
  // its own when `write`; on a transaction its own.
  virtual base::Status Run(bool write, const std::function<base::Status(Connection&)>& work) = 0;

 private:
  // Runs `sql` through Run, sets `rows` as `work` reports it, and traces the statement.
  base::Status Traced(Location location, bool write, const std::string& sql,
                      const std::vector<Value>& values, int64_t& rows,
                      const std::function<base::Status(Connection&, int64_t&)>& work);
  // Update, with `updated_at` = now where the table has it and `stamp` is set.
  template <Record R>
  base::Result<int64_t> update(const Where& where, const Columns& columns, bool stamp,
                               Location location);
  // Runs one writing statement through Traced; returns the rows it changed.
  base::Result<int64_t> ExecTraced(Location location, const std::string& sql,
                                   const std::vector<Value>& values);

  // What ends a query with this lock.
  std::string_view lockClause(RowLock lock) const;

  bool returning_;  // inserts read IDs back with RETURNING (SQLite 3.35.0 and later)
  const Dialect& dialect_;
};

class Store final : public Session {
 public:
  // Opens the first connection on `path`, reads SQLite's version (it decides the insert form)
  // and checks the connection. `returning` forces the insert form (tests).
  static base::Result<std::shared_ptr<Store>> Open(const std::string& path,
                                                   std::optional<bool> returning = std::nullopt);
  // Connects to the PostgreSQL database of `url` (Connection::OpenPostgres) and checks the
  // connection. Connections opened later, also after the server went away, use the same `url`;
  // it is kept here and never shown.
  static base::Result<std::shared_ptr<Store>> OpenPostgres(const std::string& url);
  ~Store() override;

  // Runs `work` as one writing transaction on one connection: BEGIN IMMEDIATE, then COMMIT when
  // `work` succeeds and ROLLBACK when it fails or the commit does. Beginning takes the write
  // lock at once, so two writers wait for each other (up to the busy time-out) instead of one
  // failing with "database is locked" after it has read. Inside `work` use only `tx`: the
  // store would take another connection and wait for the lock `tx` holds. Begin, commit and
  // rollback are not traced.
  // On PostgreSQL one advisory lock stands for SQLite's write lock, so writers meet as they do
  // on SQLite.
  base::Status Transaction(const std::function<base::Status(Tx&)>& work);
  // A writing transaction that, on PostgreSQL, meets the others only on the rows it locks with
  // Query::lock (and those it writes): two of them at once never wait for each other on rows they
  // pass over with RowLock::kSkipLocked. On SQLite the same as Transaction.
  base::Status RowLockedTransaction(const std::function<base::Status(Tx&)>& work);

  // For the store's own code (the migration): a pooled connection outside any transaction.
  base::Status WithConnection(const std::function<base::Status(Connection&)>& work);

  // The SQLite file; empty on PostgreSQL.
  const std::string& path() const { return path_; }
  Driver driver() const { return dialect().driver; }
  // A new connection of this store's own, outside the pool (PostgreSQL's session-level advisory
  // locks live on one). Errors: as Connection::Open and OpenPostgres.
  base::Result<Connection> OpenConnection() const;
  // The advisory locks of this process on this store (PostgreSQL only), on their own connection,
  // made when first asked for.
  AdvisoryLocks& advisoryLocks();
  // PostgreSQL: the count of committed writing transactions (Transaction, RowLockedTransaction
  // and the writes on the store), kept in the one-row table `changes` that every writing
  // transaction raises before it commits; read with one small untraced query. Nothing on SQLite
  // (its file header holds the counter, change_counter.h) or when it cannot be read.
  std::optional<uint32_t> ChangeCount();
  // Makes the table `changes` when it is missing (PostgreSQL; NewDatabase does).
  base::Status MakeChangeCounter();

 private:
  Store(std::string path, std::string url, bool returning, const Dialect& dialect);
  base::Status InTransaction(const char* begin, const std::function<base::Status(Tx&)>& work);
  // One try; `lost`: BEGIN failed because the connection had been lost.
  base::Status InTransactionOnce(const char* begin, const std::function<base::Status(Tx&)>& work,
                                 bool& lost);

  base::Status Run(bool write, const std::function<base::Status(Connection&)>& work) override;
  // Lends a connection, waiting while `maxLent_` are lent, unless this thread holds one already
  // (then it never waits, so holding one and asking for another cannot deadlock).
  base::Result<Connection> Acquire();
  void Release(Connection connection);

  const std::string path_;
  const std::string url_;  // PostgreSQL's connection string; never shown
  // At most this many connections run statements at once (twice the processors the process may
  // use, at least 4): more would only take turns on the processors, each with a page cache of its
  // own (up to 2 MB) that a connection opened afresh must fill again from the file. Released ones
  // stay open while any is lent; when none is, one stays, so the pool shrinks back after a burst.
  const size_t maxLent_;
  std::mutex mutex_;
  std::condition_variable returned_;
  size_t lent_ = 0;               // guarded by mutex_
  std::vector<Connection> idle_;  // guarded by mutex_; the last released is reused first
  std::once_flag locksMade_;
  std::unique_ptr<AdvisoryLocks> locks_;  // made once under locksMade_
};

// A writing transaction in progress; made only by Store::Transaction.
class Tx final : public Session {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // The transaction's connection, for statements the record operations do not make (the
  // health history's tables). Untraced.
  Connection& connection() { return connection_; }

 private:
  friend class Store;
  Tx(Connection& connection, bool returning)
      : Session(returning, connection.dialect()), connection_(connection) {}

  base::Status Run(bool write, const std::function<base::Status(Connection&)>& work) override;

  Connection& connection_;
};

// Whether SQLite `version` ("3.40.1") has INSERT ... RETURNING (3.35.0 and later).
bool SupportsReturning(std::string_view version);

}  // namespace tunnelsmith::db
