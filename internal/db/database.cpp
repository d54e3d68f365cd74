#include "internal/db/database.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <source_location>

#include <sys/random.h>

#include "internal/base/strings.h"
#include "internal/db/health_history.h"
#include "internal/db/trace.h"

namespace tunnelsmith::db {
namespace {

using base::Result;
using base::Status;

// ---- Reading a stored CREATE TABLE ---------------------------------------------------------

// One column as a stored CREATE TABLE declares it.
struct ColumnDefinition {
  std::string name;
  std::string type;  // "integer", "varchar(255)"
  bool not_null = false;
  std::string default_value;  // as written; empty when there is none
  std::string text;           // the whole definition
};

struct TableDefinition {
  std::vector<ColumnDefinition> columns;
  std::vector<std::string> constraints;  // table constraints, as written
};

// Splits the text of one definition into words, quoted names and parenthesised groups.
std::vector<std::pair<std::string, bool>> Words(std::string_view text) {
  std::vector<std::pair<std::string, bool>> words;  // text, quoted
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '"' || c == '`' || c == '\'' || c == '[') {
      const char close = c == '[' ? ']' : c;
      std::string word;
      size_t j = i + 1;
      for (; j < text.size(); ++j) {
        if (text[j] == close) {
          if (close != ']' && j + 1 < text.size() && text[j + 1] == close) {
            word += close;
            ++j;
            continue;
          }
          break;
        }
        word += text[j];
      }
      // A quoted default keeps its quotes so that 'a' and a stay different.
      words.emplace_back(c == '\'' ? "'" + word + "'" : word, true);
      i = j + 1;
    } else if (c == '(') {
      int depth = 0;
      size_t j = i;
      for (; j < text.size(); ++j) {
        if (text[j] == '(') ++depth;
        if (text[j] == ')' && --depth == 0) break;
      }
      words.emplace_back(std::string(text.substr(i, j - i + 1)), false);
      i = j + 1;
    } else {
      size_t j = i;
      while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])) &&
             text[j] != '(' && text[j] != '"' && text[j] != '`' && text[j] != '\'' &&
             text[j] != '[') {
        ++j;
      }
      words.emplace_back(std::string(text.substr(i, j - i)), false);
      i = j;
    }
  }
  return words;
}

bool IsKeyword(const std::pair<std::string, bool>& word,
               std::initializer_list<std::string_view> keywords) {
  if (word.second) return false;
  return std::ranges::any_of(
      keywords, [&](std::string_view k) { return base::EqualFoldAscii(word.first, k); });
}

ColumnDefinition ParseColumn(std::string_view text) {
  const auto words = Words(text);
  ColumnDefinition column;
  column.text = std::string(text);
  if (words.empty()) return column;
  column.name = words[0].first;
  size_t i = 1;
  for (; i < words.size(); ++i) {
    if (IsKeyword(words[i], {"CONSTRAINT", "PRIMARY", "NOT", "NULL", "UNIQUE", "CHECK", "DEFAULT",
                             "COLLATE", "REFERENCES", "GENERATED", "AS"})) {
      break;
    }
    if (!column.type.empty() && !words[i].first.starts_with('(')) column.type += ' ';
    column.type += words[i].first;
  }
  for (; i < words.size(); ++i) {
    if (IsKeyword(words[i], {"NOT"}) && i + 1 < words.size() && IsKeyword(words[i + 1], {"NULL"})) {
      column.not_null = true;
    } else if (IsKeyword(words[i], {"DEFAULT"}) && i + 1 < words.size()) {
      column.default_value = words[++i].first;
    }
  }
  return column;
}

// The column definitions and table constraints of a stored CREATE TABLE statement.
TableDefinition ParseCreateTable(std::string_view sql) {
  TableDefinition table;
  const size_t open = sql.find('(');
  if (open == std::string_view::npos) return table;
  std::vector<std::string_view> parts;
  int depth = 0;
  char quote = 0;
  size_t start = open + 1;
  for (size_t i = open; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '`' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      quote = ']';
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      parts.push_back(sql.substr(start, i - start));
      break;
    } else if (c == ',' && depth == 1) {
      parts.push_back(sql.substr(start, i - start));
      start = i + 1;
    }
  }
  for (std::string_view part : parts) {
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front())))
      part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back())))
      part.remove_suffix(1);
    const auto words = Words(part);
    if (!words.empty() &&
        IsKeyword(words[0], {"CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK", "FOREIGN"})) {
      table.constraints.emplace_back(part);
    } else if (!words.empty()) {
      table.columns.push_back(ParseColumn(part));
    }
  }
  return table;
}

// Whether a stored declaration says what ours says: the same type, NOT NULL and default.
bool SameDeclaration(const ColumnDefinition& stored, std::string_view ours) {
  const ColumnDefinition wanted = ParseColumn(fmt::format("x {}", ours));
  return base::EqualFoldAscii(stored.type, wanted.type) && stored.not_null == wanted.not_null &&
         stored.default_value == wanted.default_value;
}

// ---- Migration -----------------------------------------------------------------------------

// The declaration of a column added to a table that holds rows: on PostgreSQL a NOT NULL column
// gets the empty value as its default, so the rows already there have one.
std::string AddedDeclaration(const Dialect& dialect, std::string_view declaration) {
  std::string mapped = dialect.Declaration(declaration);
  if (dialect.driver == Driver::kPostgres &&
      declaration.find("NOT NULL") != std::string_view::npos &&
      declaration.find("DEFAULT") == std::string_view::npos) {
    mapped += declaration.starts_with("text") ? " DEFAULT ''" : " DEFAULT 0";
  }
  return mapped;
}

// Brings one table up to its record's schema on one connection, tracing every statement with
// the line that issued it.
class Migrator {
 public:
  explicit Migrator(Connection& connection) : c_(connection) {}

  template <Record R>
  Status Migrate();

  // The checks run inside one reading transaction, so that SQLite takes its shared lock once for
  // all of them instead of once per statement; a change leaves it for a writing transaction of
  // its own and takes it up again afterwards.
  Status BeginReading() { return c_.Control("BEGIN"); }
  Status EndReading() { return c_.InTransaction() ? c_.Control("COMMIT") : Status(); }

 private:
  enum class Shown { kNone, kRead, kChanged };  // rows in the trace: "-", rows read, rows changed

  Status Run(const std::string& sql, std::vector<Value> values, Shown shown,
             const RowFunction& on_row = nullptr, std::vector<std::string>* columns = nullptr,
             std::source_location location = std::source_location::current());

  template <Record R>
  Status Rebuild(const std::vector<std::string>& definitions,
                 const std::vector<std::string>& present);

  // Runs `change` in a writing transaction when `stillNeeded`, asked again (untraced) once the
  // transaction holds the write lock, says so: several processes opening one file at the same
  // moment all find a table or index missing, and only the first may create it. Returns whether
  // `change` ran.
  Result<bool> ChangeOnce(const std::function<Result<bool>()>& stillNeeded,
                          const std::function<Status()>& change);
  // Runs `write` (which begins and ends a writing transaction) outside the reading one.
  Status OutsideReading(const std::function<Status()>& write);
  // Untraced look-ups for ChangeOnce.
  Result<bool> Missing(const std::string& sql, const std::vector<Value>& values);
  Result<bool> LacksColumn(const std::string& table, std::string_view column);

  Connection& c_;
};

Status Migrator::Run(const std::string& sql, std::vector<Value> values, Shown shown,
                     const RowFunction& on_row, std::vector<std::string>* columns,
                     std::source_location location) {
  const auto start = std::chrono::steady_clock::now();
  int64_t read = 0;
  auto changed = c_.Exec(
      sql, values,
      [&](const Row& row) -> Status {
        ++read;
        return on_row ? on_row(row) : Status();
      },
      columns);
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - start;
  int64_t rows = trace::kNoRows;
  if (shown == Shown::kRead) rows = changed ? read : 0;
  if (shown == Shown::kChanged) rows = changed ? *changed : 0;
  trace::Write({.location = location,
                .milliseconds = elapsed.count(),
                .rows = rows,
                .sql = sql,
                .values = values,
                .error = changed ? nullptr : &changed.error()});
  if (!changed) return std::unexpected(changed.error());
  return {};
}

RowFunction ReadCount(int64_t& count) {
  return [&count](const Row& row) -> Status {
    count = row.Integer(0);
    return {};
  };
}


Status Migrator::OutsideReading(const std::function<Status()>& write) {
  TRY(EndReading());
  TRY(write());
  return BeginReading();
}

Result<bool> Migrator::ChangeOnce(const std::function<Result<bool>()>& stillNeeded,
                                  const std::function<Status()>& change) {
  bool changed = false;
  TRY(OutsideReading([&]() -> Status {
    TRY(c_.Control(c_.dialect().beginWrite));
    Status status = [&]() -> Status {
      Result<bool> needed = stillNeeded();
      if (!needed) return std::unexpected(needed.error());
      if (!*needed) return {};
      changed = true;
      return change();
    }();
    if (status) status = c_.Control("COMMIT");
    if (!status) (void)c_.Control("ROLLBACK");
    return status;
  }));
  return changed;
}

Result<bool> Migrator::Missing(const std::string& sql, const std::vector<Value>& values) {
  int64_t count = 0;
  auto done = c_.Exec(sql, values, ReadCount(count));
  if (!done) return std::unexpected(done.error());
  return count == 0;
}

Result<bool> Migrator::LacksColumn(const std::string& table, std::string_view column) {
  std::vector<std::string> present;
  auto done = c_.Exec(fmt::format("SELECT * FROM `{}` LIMIT 1", table), {}, nullptr, &present);
  if (!done) return std::unexpected(done.error());
  return std::ranges::none_of(
      present, [&](const std::string& p) { return base::EqualFoldAscii(p, column); });
}

template <Record R>
Status Migrator::Migrate() {
  const Table<R>& table = TableOf<R>();
  const Dialect& dialect = c_.dialect();
  const char* kTableCount = dialect.tableCount;
  const char* kIndexCount = dialect.indexCount;
  const std::string name(table.name);
  int64_t exists = 0;
  TRY(Run(kTableCount, {name}, Shown::kNone, ReadCount(exists)));
  if (exists == 0) {
    const auto create = [&]() -> Status {
      TRY(Run(CreateTableSql<R>(name, dialect), {}, Shown::kChanged));
      // Indexes go in the reverse of their declaration order.
      for (auto index = table.indexes.rbegin(); index != table.indexes.rend(); ++index) {
        TRY(Run(CreateIndexSql(name, *index), {}, Shown::kChanged));
      }
      return {};
    };
    Result<bool> created = ChangeOnce([&] { return Missing(kTableCount, {name}); }, create);
    if (!created) return std::unexpected(created.error());
    // Otherwise another process made the table meanwhile: it is checked like any existing one.
    if (*created) return {};
  }

  std::vector<std::string> definitions;  // the table's statement first, then its indexes'
  if (dialect.readsDefinitions) {
    TRY(Run("SELECT sql FROM sqlite_master WHERE type IN (?,?) AND tbl_name = ? AND sql IS NOT NULL "
          "order by type = ? desc",
          {"table", "index", name, "table"}, Shown::kRead, [&](const Row& row) -> Status {
            definitions.push_back(row.Text(0));
            return {};
          }));
  }
  std::vector<std::string> present;
  TRY(Run(fmt::format("SELECT * FROM `{}` LIMIT 1", name), {}, Shown::kNone, nullptr, &present));

  const TableDefinition stored =
      ParseCreateTable(definitions.empty() ? std::string_view() : definitions.front());
  auto stored_column = [&](std::string_view column) -> const ColumnDefinition* {
    auto it = std::ranges::find_if(
        stored.columns, [&](const auto& c) { return base::EqualFoldAscii(c.name, column); });
    return it == stored.columns.end() ? nullptr : &*it;
  };
  auto is_present = [&](std::string_view column) {
    return std::ranges::any_of(
        present, [&](const std::string& p) { return base::EqualFoldAscii(p, column); });
  };

  // A missing column that may hold NULL is added in place. SQLite cannot add a NOT NULL column
  // without a default, and a changed declaration cannot be altered, so those rebuild the table.
  std::vector<const Field<R>*> missing;
  bool rebuild = false;
  for (const Field<R>& field : table.fields) {
    if (!is_present(field.column)) {
      // PostgreSQL adds a NOT NULL column in place, with the empty value as its default.
      if (field.declaration.find("NOT NULL") != std::string_view::npos &&
          dialect.readsDefinitions) {
        rebuild = true;
      }
      missing.push_back(&field);
    } else if (field.column != "id") {
      const ColumnDefinition* column = stored_column(field.column);
      if (column != nullptr && !SameDeclaration(*column, field.declaration)) rebuild = true;
    }
  }
  if (rebuild) {
    TRY(Rebuild<R>(definitions, present));
  } else {
    for (const Field<R>* field : missing) {
      TRY(ChangeOnce([&] { return LacksColumn(name, field->column); },
                     [&] {
                       return Run(fmt::format("ALTER TABLE `{}` ADD `{}` {}", name, field->column,
                                              AddedDeclaration(dialect, field->declaration)),
                                  {}, Shown::kChanged);
                     }));
    }
  }

  for (const Index& index : table.indexes) {
    int64_t count = 0;
    const std::vector<Value> which = {"index", name, std::string(index.name)};
    TRY(Run(kIndexCount, which, Shown::kNone, ReadCount(count)));
    if (count == 0) {
      TRY(ChangeOnce([&] { return Missing(kIndexCount, which); },
                     [&] { return Run(CreateIndexSql(name, index), {}, Shown::kChanged); }));
    }
  }
  return {};
}

// Rebuilds the table with the record's declarations in one transaction: a new table holding
// every column of the record and every other column of the old one, all rows copied (NULL
// becoming the empty value where the record wants NOT NULL), the AUTOINCREMENT counter carried
// over so identifiers are never handed out twice, and the old indexes made again.
template <Record R>
Status Migrator::Rebuild(const std::vector<std::string>& definitions,
                         const std::vector<std::string>& present) {
  const Table<R>& table = TableOf<R>();
  const std::string name(table.name);
  const std::string temp = name + "__temp";
  const TableDefinition stored =
      ParseCreateTable(definitions.empty() ? std::string_view() : definitions.front());

  std::string create = CreateTableSql<R>(temp);
  create.pop_back();  // the closing parenthesis
  std::string columns;
  std::string selected;
  auto copy = [&](std::string_view column, std::string_view expression) {
    if (!columns.empty()) {
      columns += ',';
      selected += ',';
    }
    fmt::format_to(std::back_inserter(columns), "`{}`", column);
    selected += expression;
  };
  for (const Field<R>& field : table.fields) {
    const bool not_null = field.declaration.find("NOT NULL") != std::string_view::npos;
    const std::string_view empty = field.declaration.starts_with("text") ? "''" : "0";
    const bool here = std::ranges::any_of(
        present, [&](const std::string& p) { return base::EqualFoldAscii(p, field.column); });
    if (here) {
      copy(field.column, not_null ? fmt::format("coalesce(`{}`,{})", field.column, empty)
                                  : fmt::format("`{}`", field.column));
    } else if (not_null) {
      copy(field.column, empty);
    }
  }
  for (const ColumnDefinition& column : stored.columns) {
    const bool ours = std::ranges::any_of(table.fields, [&](const Field<R>& f) {
      return base::EqualFoldAscii(f.column, column.name);
    });
    if (ours) continue;
    create += ',';
    create += column.text;
    copy(column.name, fmt::format("`{}`", column.name));
  }
  for (const std::string& constraint : stored.constraints) {
    create += ',';
    create += constraint;
  }
  create += ')';

  return OutsideReading([&]() -> Status {
    TRY(c_.Control("BEGIN IMMEDIATE"));
    auto steps = [&]() -> Status {
      TRY(Run(create, {}, Shown::kChanged));
      TRY(
          Run("INSERT INTO sqlite_sequence (name, seq) SELECT ?, seq FROM sqlite_sequence WHERE "
              "name = ?",
              {temp, name}, Shown::kChanged));
      TRY(Run(
          fmt::format("INSERT INTO `{}` ({}) SELECT {} FROM `{}`", temp, columns, selected, name),
          {}, Shown::kChanged));
      TRY(Run(fmt::format("DROP TABLE `{}`", name), {}, Shown::kChanged));
      TRY(Run(fmt::format("ALTER TABLE `{}` RENAME TO `{}`", temp, name), {}, Shown::kChanged));
      for (size_t i = 1; i < definitions.size(); ++i) TRY(Run(definitions[i], {}, Shown::kChanged));
      return {};
    };
    Status status = steps();
    if (status) status = c_.Control("COMMIT");
    if (!status) (void)c_.Control("ROLLBACK");
    return status;
  });
}

}  // namespace

Result<Database> NewDatabase(const std::string& dbPath) {
  return NewDatabase(StoreAddress{.driver = Driver::kSqlite, .path = dbPath});
}

Result<Database> NewDatabase(const StoreAddress& address) {
  auto store = address.driver == Driver::kPostgres ? Store::OpenPostgres(address.url)
                                                   : Store::Open(address.path);
  if (!store) return std::unexpected(base::Wrap("failed to connect database", store.error()));
  Status migrated = (*store)->WithConnection([](Connection& c) -> Status {
    Migrator migrator(c);
    TRY(migrator.BeginReading());
    TRY(migrator.Migrate<Port>());
    TRY(migrator.Migrate<Service>());
    TRY(migrator.Migrate<Log>());
    return migrator.EndReading();
  });
  if (migrated) migrated = (*store)->MakeChangeCounter();
  if (!migrated) return std::unexpected(base::Wrap("failed to migrate database", migrated.error()));
  return Database{std::move(*store)};
}

Status Database::MigrateChecks() const {
  Status migrated = DB->WithConnection([](Connection& c) { return MigrateHealthHistory(c); });
  if (!migrated) return std::unexpected(base::Wrap("failed to migrate database", migrated.error()));
  return {};
}

Status Database::MigrateTokens() const {
  Status migrated = DB->WithConnection([](Connection& c) -> Status {
    Migrator migrator(c);
    return migrator.Migrate<Token>();
  });
  if (!migrated) return std::unexpected(base::Wrap("failed to migrate database", migrated.error()));
  return {};
}

bool Database::HasTokensTable() const {
  bool found = false;
  (void)DB->WithConnection([&found](Connection& c) -> Status {
    const std::vector<Value> values = {Value(std::string(TableOf<Token>().name))};
    auto rows = c.Exec(c.dialect().hasTable, values,
                       [&found](const Row&) -> Status {
                         found = true;
                         return {};
                       });
    if (!rows) return Fail(rows.error());
    return {};
  });
  return found;
}

namespace {

Result<std::string> RandomID() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::SystemError("getrandom", errno));
    }
    got += static_cast<size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
  return hex;
}

}  // namespace

Result<std::string> Database::OwnerID(bool create) const {
  std::string id;
  Status done = DB->WithConnection([&](Connection& c) -> Status {
    const RowFunction readID = [&](const Row& row) -> Status {
      id = row.Text(0);
      return {};
    };
    // Outside the statement trace, as the tokens table's look-up: a command prints the trace it
    // always printed, whether or not it needs the id.
    const auto quiet = [&c](const char* sql, const std::vector<Value>& values,
                            const RowFunction& onRow) -> Status {
      auto done = c.Exec(sql, values, [&onRow](const Row& row) -> Status {
        return onRow ? onRow(row) : Status();
      });
      if (!done) return std::unexpected(done.error());
      return {};
    };
    int64_t tables = 0;
    TRY(quiet(c.dialect().tableCount, {Value("owner")}, ReadCount(tables)));
    if (tables > 0) TRY(quiet("SELECT `id` FROM `owner` LIMIT 1", {}, readID));
    if (!id.empty() || !create) return {};
    // Made under the write lock, so processes that all found none agree on the first one's.
    TRY(c.Control(c.dialect().beginWrite));
    Status made = [&]() -> Status {
      TRY(quiet("CREATE TABLE IF NOT EXISTS `owner` (`id` text NOT NULL)", {}, nullptr));
      TRY(quiet("SELECT `id` FROM `owner` LIMIT 1", {}, readID));
      if (!id.empty()) return {};
      Result<std::string> fresh = RandomID();
      if (!fresh) return std::unexpected(fresh.error());
      TRY(quiet("INSERT INTO `owner` (`id`) VALUES (?)", {Value(*fresh)}, nullptr));
      id = *fresh;
      return {};
    }();
    if (made) made = c.Control("COMMIT");
    if (!made) {
      (void)c.Control("ROLLBACK");
      id.clear();
    }
    return made;
  });
  if (!done) return std::unexpected(done.error());
  return id;
}

}  // namespace tunnelsmith::db
