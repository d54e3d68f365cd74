// The store's own description of each record: its table, its columns with their declarations and
// JSON keys, and its indexes. One table per record drives the schema, the statements, reading
// rows back and the JSON form, so they cannot drift apart.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/db/dialect.h"
#include "internal/db/records.h"
#include "internal/db/value.h"

namespace tunnelsmith::db {

template <typename R>
concept Record = std::same_as<R, Port> || std::same_as<R, Service> || std::same_as<R, Log> ||
    std::same_as<R, Check> || std::same_as<R, Token>;

template <typename R>
struct Field {
  std::string_view column;       // "service_name"
  std::string_view declaration;  // "text NOT NULL"
  std::string_view json;         // "service_name"
  bool omit_empty;               // texts: left out of JSON when empty (optionals: when absent)
  std::variant<uint64_t R::*, int64_t R::*, std::string R::*, base::Time R::*,
               std::optional<uint64_t> R::*, std::optional<base::Time> R::*>
      member;
};

struct Index {
  std::string_view name;
  std::string_view column;
  bool unique;
};

template <typename R>
struct Table {
  std::string_view name;
  std::vector<Field<R>> fields;  // `id` first, then table order
  std::vector<Index> indexes;    // declaration order
};

template <Record R>
const Table<R>& TableOf();

// The column's value as bound: an absent optional is NULL, a time its stored text.
template <Record R>
Value Get(const R& record, const Field<R>& field);

// Stores a read column into the record. Times are read tolerantly (Time::Parse); NULL gives the
// zero value or an absent optional; a value that cannot stand for the field is an error.
template <Record R>
base::Status Set(R& record, const Field<R>& field, const Value& value);

// The record's `created_at` and `updated_at`; nullptr where the record has none.
base::Time* CreatedAt(Port& r);
base::Time* CreatedAt(Service& r);
base::Time* CreatedAt(Log& r);
base::Time* CreatedAt(Check& r);  // its CheckedAt
base::Time* UpdatedAt(Port& r);
base::Time* UpdatedAt(Service& r);
base::Time* UpdatedAt(Log& r);
base::Time* UpdatedAt(Check& r);
base::Time* CreatedAt(Token& r);
base::Time* UpdatedAt(Token& r);

// "CREATE TABLE `ports` (`id` integer PRIMARY KEY AUTOINCREMENT,`port` integer NOT NULL,...)".
template <Record R>
std::string CreateTableSql(std::string_view table_name);
// The same with the declarations as `dialect`'s engine takes them.
template <Record R>
std::string CreateTableSql(std::string_view table_name, const Dialect& dialect);

// "CREATE UNIQUE INDEX `idx_ports_port` ON `ports`(`port`)".
std::string CreateIndexSql(std::string_view table, const Index& index);

}  // namespace tunnelsmith::db
