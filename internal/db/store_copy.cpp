#include "internal/db/store_copy.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include "internal/base/strings.h"
#include "internal/db/database.h"

namespace tunnelsmith::db {
namespace {

using base::Fail;
using base::Result;
using base::Status;

constexpr size_t kBatchRows = 100;

struct SourceColumn {
  std::string name;
  std::string type;
  bool notNull = false;
  bool primaryKey = false;
  int64_t keyPosition = 0;  // 1, 2, ... within the primary key; 0 outside it
};

struct SourceTable {
  std::string name;
  std::vector<SourceColumn> columns;
  std::vector<std::string> indexes;  // their CREATE INDEX statements
  std::optional<int64_t> sequence;   // the AUTOINCREMENT counter

  // The primary key's columns in key order, quoted and separated by commas; empty without one.
  std::string KeyColumns() const {
    std::vector<const SourceColumn*> key;
    for (const SourceColumn& column : columns) {
      if (column.keyPosition > 0) key.push_back(&column);
    }
    std::ranges::sort(key, {}, &SourceColumn::keyPosition);
    std::string list;
    for (const SourceColumn* column : key) {
      fmt::format_to(std::back_inserter(list), "{}`{}`", list.empty() ? "" : ",", column->name);
    }
    return list;
  }
  bool CompositeKey() const {
    return std::ranges::count_if(columns, [](const SourceColumn& c) { return c.primaryKey; }) > 1;
  }
};

Status Exec(Connection& c, const std::string& sql, const std::vector<Value>& values = {},
            const RowFunction& onRow = nullptr) {
  auto done = c.Exec(sql, values, onRow);
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<std::vector<SourceTable>> ReadSchema(Connection& c) {
  std::vector<SourceTable> tables;
  TRY(Exec(c,
           "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
           "ORDER BY rowid",
           {}, [&](const Row& row) -> Status {
             SourceTable& table = tables.emplace_back();
             table.name = row.Text(0);
             return {};
           }));
  for (SourceTable& table : tables) {
    TRY(Exec(
        c,
        fmt::format("SELECT name, type, \"notnull\", pk FROM pragma_table_info('{}')", table.name),
        {}, [&](const Row& row) -> Status {
          table.columns.push_back({.name = row.Text(0),
                                   .type = row.Text(1),
                                   .notNull = row.Integer(2) != 0,
                                   .primaryKey = row.Integer(3) != 0,
                                   .keyPosition = row.Integer(3)});
          return {};
        }));
    TRY(Exec(c,
             "SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT "
             "NULL",
             {Value(table.name)}, [&](const Row& row) -> Status {
               table.indexes.push_back(row.Text(0));
               return {};
             }));
  }
  bool sequences = false;
  TRY(Exec(c, "SELECT 1 FROM sqlite_master WHERE name = 'sqlite_sequence'", {},
           [&](const Row&) -> Status {
             sequences = true;
             return {};
           }));
  if (sequences) {
    TRY(Exec(c, "SELECT name, seq FROM sqlite_sequence", {}, [&](const Row& row) -> Status {
      for (SourceTable& table : tables) {
        if (table.name == row.Text(0)) table.sequence = row.Integer(1);
      }
      return {};
    }));
  }
  return tables;
}

// The table's columns on the target, in order; empty when it has none.
Result<std::vector<std::string>> TargetColumns(Connection& c, const std::string& table) {
  std::vector<std::string> columns;
  TRY(Exec(c,
           "SELECT column_name FROM information_schema.columns WHERE table_schema = "
           "current_schema() AND table_name = ? ORDER BY ordinal_position",
           {Value(table)}, [&](const Row& row) -> Status {
             columns.push_back(row.Text(0));
             return {};
           }));
  return columns;
}

// A table the target lacks, made with the source's columns as PostgreSQL declares them.
std::string CreateSql(const SourceTable& table) {
  std::string sql = fmt::format("CREATE TABLE `{}` (", table.name);
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const SourceColumn& column = table.columns[i];
    if (i > 0) sql += ',';
    std::string declaration;
    if (column.primaryKey && table.sequence && base::EqualFoldAscii(column.type, "integer")) {
      declaration = "integer PRIMARY KEY AUTOINCREMENT";
    } else {
      declaration = column.type.empty() ? "text" : column.type;
      if (column.notNull) declaration += " NOT NULL";
      if (column.primaryKey && !table.CompositeKey()) declaration += " PRIMARY KEY";
    }
    fmt::format_to(std::back_inserter(sql), "`{}` {}", column.name,
                   PostgresDialect().Declaration(declaration));
  }
  if (table.CompositeKey()) sql += ",PRIMARY KEY (" + table.KeyColumns() + ")";
  return sql + ")";
}

Result<bool> IndexExists(Connection& c, const std::string& sql) {
  // "CREATE [UNIQUE] INDEX `name` ON ...": the name is the first quoted word.
  const size_t open = sql.find_first_of("`\"");
  if (open == std::string::npos) return false;
  const size_t close = sql.find(sql[open], open + 1);
  const std::string name = sql.substr(open + 1, close - open - 1);
  bool found = false;
  TRY(Exec(c, "SELECT 1 FROM pg_indexes WHERE schemaname = current_schema() AND indexname = ?",
           {Value(name)}, [&](const Row&) -> Status {
             found = true;
             return {};
           }));
  return found;
}

Result<int64_t> CountRows(Connection& c, const std::string& table) {
  int64_t count = 0;
  TRY(Exec(c, fmt::format("SELECT count(*) FROM `{}`", table), {}, [&](const Row& row) -> Status {
    count = row.Integer(0);
    return {};
  }));
  return count;
}

// Copies the rows of `table` in the columns both sides have; returns how many.
Result<int64_t> CopyRows(Connection& source, Connection& target, const SourceTable& table,
                         const std::vector<std::string>& targetColumns) {
  std::vector<std::string> columns;
  for (const SourceColumn& column : table.columns) {
    for (const std::string& t : targetColumns) {
      if (base::EqualFoldAscii(t, column.name)) columns.push_back(t);
    }
  }
  if (columns.empty()) return 0;
  std::string list;
  for (const std::string& column : columns) {
    fmt::format_to(std::back_inserter(list), "{}`{}`", list.empty() ? "" : ",", column);
  }
  std::string one = "(";
  for (size_t i = 0; i < columns.size(); ++i) one += i == 0 ? "?" : ",?";
  one += ')';

  int64_t copied = 0;
  std::vector<Value> values;
  size_t rows = 0;
  auto flush = [&]() -> Status {
    if (rows == 0) return {};
    std::string sql = fmt::format("INSERT INTO `{}` ({}) VALUES ", table.name, list);
    for (size_t i = 0; i < rows; ++i) sql += (i == 0 ? "" : ",") + one;
    TRY(Exec(target, sql, values));
    copied += static_cast<int64_t>(rows);
    values.clear();
    rows = 0;
    return {};
  };
  // In key order; a table without a rowid has only its key to go by.
  const std::string key = table.KeyColumns();
  TRY(Exec(
      source,
      fmt::format("SELECT {} FROM `{}` ORDER BY {}", list, table.name, key.empty() ? "rowid" : key),
      {}, [&](const Row& row) -> Status {
        for (int i = 0; i < row.Size(); ++i) values.push_back(row.Get(i));
        if (++rows == kBatchRows) return flush();
        return {};
      }));
  TRY(flush());
  return copied;
}

}  // namespace

Result<CopySummary> CopyToPostgres(const std::string& from, const std::string& url) {
  // Opening would create a missing file.
  if (struct stat st{}; ::stat(from.c_str(), &st) != 0) {
    return Fail(base::SystemError("open " + from, errno));
  }
  auto source = Connection::Open(from);
  if (!source) return Fail(source.error());
  TRY(source->Control("BEGIN"));  // one moment of the source
  auto schema = ReadSchema(*source);
  if (!schema) return Fail(schema.error());
  for (std::string_view required : {"ports", "services", "logs"}) {
    bool found = false;
    for (const SourceTable& t : *schema) found = found || t.name == required;
    if (!found) {
      return Fail(fmt::format("{} is not a store of this program (it has no table {})", from,
                              required),
                  base::ErrorKind::kInvalid);
    }
  }

  auto database = NewDatabase(StoreAddress{.driver = Driver::kPostgres, .url = url});
  if (!database) return Fail(database.error());
  CopySummary summary;
  Status copied = database->DB->WithConnection([&](Connection& target) -> Status {
    TRY(target.Control(target.dialect().beginWrite));
    Status status = [&]() -> Status {
      for (std::string_view table : {"ports", "services", "logs"}) {
        auto rows = CountRows(target, std::string(table));
        if (!rows) return Fail(rows.error());
        if (*rows > 0) {
          return Fail("the target database is not empty: copy only into an empty database",
                      base::ErrorKind::kConflict);
        }
      }
      for (const SourceTable& table : *schema) {
        auto columns = TargetColumns(target, table.name);
        if (!columns) return Fail(columns.error());
        if (columns->empty()) {
          TRY(Exec(target, CreateSql(table)));
          columns = TargetColumns(target, table.name);
          if (!columns) return Fail(columns.error());
        } else if (auto rows = CountRows(target, table.name); !rows || *rows > 0) {
          if (!rows) return Fail(rows.error());
          return Fail(fmt::format("the target database is not empty: table {} holds rows",
                                  table.name),
                      base::ErrorKind::kConflict);
        }
        for (const std::string& index : table.indexes) {
          auto exists = IndexExists(target, index);
          if (!exists) return Fail(exists.error());
          if (!*exists) TRY(Exec(target, index));
        }
        auto rows = CopyRows(*source, target, table, *columns);
        if (!rows) return Fail(rows.error());
        ++summary.Tables;
        if (table.name == "ports") summary.Ports = *rows;
        if (table.name == "services") summary.Services = *rows;
        if (table.name == "logs") summary.Logs = *rows;
        // Identifiers go on from where the source's counter stood, never handing one out twice.
        bool identity = false;
        const bool hasID = std::ranges::any_of(table.columns, [](const SourceColumn& c) {
          return base::EqualFoldAscii(c.name, "id");
        });
        if (hasID)
          TRY(Exec(target, "SELECT pg_get_serial_sequence(?, 'id') IS NOT NULL",
                   {Value(std::string("\"") + table.name + "\"")}, [&](const Row& row) -> Status {
                     identity = row.Integer(0) != 0;
                     return {};
                   }));
        if (identity) {
          TRY(Exec(target,
                   fmt::format("SELECT setval(pg_get_serial_sequence('\"{0}\"', 'id'), "
                               "greatest(coalesce((SELECT max(id) FROM `{0}`), 0), ?, 1), "
                               "coalesce((SELECT max(id) FROM `{0}`), 0) > 0 OR ? > 0)",
                               table.name),
                   {Value(table.sequence.value_or(0)), Value(table.sequence.value_or(0))}));
        }
      }
      return {};
    }();
    if (status) status = target.Control("COMMIT");
    if (!status) (void)target.Control("ROLLBACK");
    return status;
  });
  (void)source->Control("COMMIT");
  if (!copied) return Fail(copied.error());
  return summary;
}

}  // namespace tunnelsmith::db
