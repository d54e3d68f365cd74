// Connection: one open connection of the store, to an SQLite file (RAII over sqlite3*, the only
// place that speaks the SQLite C API) or to a PostgreSQL server (libpq, postgres_connection.cpp).
// Used by the store's own code; callers go through Store and Tx.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/db/value.h"

#include "internal/db/dialect.h"

struct sqlite3_stmt;

namespace tunnelsmith::db {

// One result row while a statement runs.
class Row {
 public:
  virtual ~Row() = default;
  virtual int Size() const = 0;
  virtual std::string_view Name(int column) const = 0;
  // NULL, an integer, a real or a text (blobs read as texts).
  virtual Value Get(int column) const = 0;
  // The column converted: an integer (0 for NULL) or a text ("" for NULL).
  virtual int64_t Integer(int column) const = 0;
  virtual std::string Text(int column) const = 0;
  // Whether the column holds an integer or a text, without converting it; the text itself
  // while the row is current.
  virtual bool IsInteger(int column) const = 0;
  virtual bool IsText(int column) const = 0;
  virtual std::string_view TextView(int column) const = 0;
};

using RowFunction = std::function<base::Status(const Row&)>;

// The current row of an SQLite statement.
class SqliteRow final : public Row {
 public:
  explicit SqliteRow(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int Size() const override;
  std::string_view Name(int column) const override;
  Value Get(int column) const override;
  int64_t Integer(int column) const override;
  std::string Text(int column) const override;
  bool IsInteger(int column) const override;
  bool IsText(int column) const override;
  std::string_view TextView(int column) const override;

 private:
  sqlite3_stmt* stmt_;
};

// What an engine's connection does; Connection owns one.
class Link {
 public:
  virtual ~Link() = default;
  virtual base::Result<int64_t> Exec(std::string_view sql, std::span<const Value> values,
                                     const RowFunction& on_row,
                                     std::vector<std::string>* columns) = 0;
  virtual base::Status Control(const char* sql) = 0;
  virtual int64_t LastInsertRowId() const = 0;
  virtual bool InTransaction() const = 0;
  // True once the connection can no longer be used (the server went away).
  virtual bool Broken() const = 0;
  virtual const Dialect& dialect() const = 0;
};

class Connection {
 public:
  Connection() = default;
  // Opens `path` (handed to SQLite unchanged) read-write, creating the file when missing, in
  // multi-thread mode (a connection must not be used by two threads at once); then sets the busy
  // time-out to 5000 ms, locking mode NORMAL and synchronous NORMAL. Errors carry SQLite's message
  // and, for open and I/O failures, ": " and the system's ("unable to open database file: no such
  // file or directory").
  static base::Result<Connection> Open(const std::string& path);
  // Connects to the PostgreSQL server that `url` (a libpq connection string or URI, also with
  // several hosts) names. Errors never repeat `url` or its password: "invalid connection string"
  // or libpq's message about the server ("connection to server at ... failed: ...").
  static base::Result<Connection> OpenPostgres(const std::string& url);
  explicit Connection(std::unique_ptr<Link> link) : link_(std::move(link)) {}

  Connection(Connection&& other) noexcept = default;
  Connection& operator=(Connection&& other) noexcept = default;
  ~Connection() = default;

  // Prepares `sql`, binds `values` to its "?" in order (a time as its stored text), and steps it
  // to the end; `on_row` sees every result row and may stop the statement with an error;
  // `columns`, when given, receives the names of the result columns. Returns the number of
  // rows the statement inserted, changed or deleted (0 for queries and schema statements).
  // On PostgreSQL `sql` is in the store's notation (dialect.h) and is sent as PostgresSql makes it.
  base::Result<int64_t> Exec(std::string_view sql, std::span<const Value> values,
                             const RowFunction& on_row = nullptr,
                             std::vector<std::string>* columns = nullptr) {
    return link_->Exec(sql, values, on_row, columns);
  }
  // Runs statements without values or rows: BEGIN, COMMIT, ROLLBACK, pragmas.
  base::Status Control(const char* sql) { return link_->Control(sql); }

  int64_t LastInsertRowId() const { return link_->LastInsertRowId(); }
  // True while a transaction is open on this connection.
  bool InTransaction() const { return link_->InTransaction(); }
  bool Broken() const { return link_->Broken(); }
  const Dialect& dialect() const { return link_->dialect(); }

 private:
  std::unique_ptr<Link> link_;
};

// Whether the table `name` exists, asked outside the trace (the tables beside the services are
// made on first use, and every read of one asks first).
base::Result<bool> HasTable(Connection& c, std::string_view name);

}  // namespace tunnelsmith::db
