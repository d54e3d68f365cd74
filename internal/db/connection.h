// Connection: one open SQLite connection (RAII over sqlite3*), the only place that speaks the
// SQLite C API. Used by the store's own code; callers go through Store and Tx.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/db/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tunnelsmith::db {

// One result row while a statement runs.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int Size() const;
  std::string_view Name(int column) const;
  // NULL, an integer, a real or a text (blobs read as texts).
  Value Get(int column) const;
  // The column converted by SQLite: an integer (0 for NULL) or a text ("" for NULL).
  int64_t Integer(int column) const;
  std::string Text(int column) const;
  // Whether the column holds an integer or a text, without converting it; the text itself
  // while the row is current.
  bool IsInteger(int column) const;
  bool IsText(int column) const;
  std::string_view TextView(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

using RowFunction = std::function<base::Status(const Row&)>;

class Connection {
 public:
  // Opens `path` (handed to SQLite unchanged) read-write, creating the file when missing, in
  // multi-thread mode (a connection must not be used by two threads at once); then sets the busy
  // time-out to 5000 ms, locking mode NORMAL and synchronous NORMAL. Errors carry SQLite's message
  // and, for open and I/O failures, ": " and the system's ("unable to open database file: no such
  // file or directory").
  static base::Result<Connection> Open(const std::string& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // Prepares `sql`, binds `values` to its "?" in order (a time as its stored text), and steps it
  // to the end; `on_row` sees every result row and may stop the statement with an error;
  // `columns`, when given, receives the names of the result columns. Returns the number of
  // rows the statement inserted, changed or deleted (0 for queries and schema statements).
  base::Result<int64_t> Exec(std::string_view sql, std::span<const Value> values,
                             const RowFunction& on_row = nullptr,
                             std::vector<std::string>* columns = nullptr);
  // Runs statements without values or rows: BEGIN, COMMIT, ROLLBACK, pragmas.
  base::Status Control(const char* sql);

  int64_t LastInsertRowId() const;
  // True while a transaction is open on this connection.
  bool InTransaction() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  base::Error LastError(int code) const;

  sqlite3* db_ = nullptr;
};

}  // namespace tunnelsmith::db
