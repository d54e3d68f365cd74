#include "internal/db/schema.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace tunnelsmith::db {
namespace {

using base::Status;
using base::Time;

constexpr std::string_view kId = "integer PRIMARY KEY AUTOINCREMENT";

template <typename T>
std::optional<T> ParseInteger(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string Describe(const Value& value) {
  std::string out;
  value.AppendTrace(out);
  return out;
}

base::Error Unreadable(std::string_view column, const Value& value, std::string_view want) {
  return base::Error(
      fmt::format("cannot read column {}: {} is not {}", column, Describe(value), want));
}

template <typename T>
base::Result<T> ReadInteger(std::string_view column, const Value& value) {
  if (value.IsNull()) return T{};
  if (const int64_t* n = value.AsInteger()) {
    if (std::is_unsigned_v<T> && *n < 0)
      return std::unexpected(Unreadable(column, value, "an identifier"));
    return static_cast<T>(*n);
  }
  if (const double* d = value.AsReal(); d && std::isfinite(*d)) return static_cast<T>(*d);
  if (const std::string* s = value.AsText()) {
    if (auto n = ParseInteger<T>(*s)) return *n;
  }
  return std::unexpected(Unreadable(column, value, "an integer"));
}

Time ReadTime(const Value& value) {
  if (const std::string* s = value.AsText()) return Time::Parse(*s);
  if (const int64_t* n = value.AsInteger()) {
    // Unix seconds, or milliseconds when the number is too large for seconds.
    if (*n > 1'000'000'000'000)
      return Time::FromUnix(*n / 1000, static_cast<int32_t>(*n % 1000) * 1'000'000);
    return Time::FromUnix(*n);
  }
  return Time();
}

std::string ReadText(const Value& value) {
  if (const std::string* s = value.AsText()) return *s;
  if (const int64_t* n = value.AsInteger()) return std::to_string(*n);
  if (const double* d = value.AsReal()) return fmt::format("{}", *d);
  return "";
}

}  // namespace

template <>
const Table<Port>& TableOf<Port>() {
  static const Table<Port> table{
      "ports",
      {
          {"id", kId, "id", false, &Port::ID},
          {"port", "integer NOT NULL", "port", false, &Port::Port},
          {"status", "text NOT NULL", "status", false, &Port::Status},
          {"service_name", "text", "service_name", true, &Port::ServiceName},
          {"container_name", "text", "container_name", true, &Port::ContainerName},
          {"domain", "text", "domain", true, &Port::Domain},
          {"created_at", "datetime", "created_at", false, &Port::CreatedAt},
          {"updated_at", "datetime", "updated_at", false, &Port::UpdatedAt},
      },
      {{"idx_ports_port", "port", true}, {"idx_ports_status", "status", false}},
  };
  return table;
}

template <>
const Table<Service>& TableOf<Service>() {
  static const Table<Service> table{
      "services",
      {
          {"id", kId, "id", false, &Service::ID},
          {"name", "text NOT NULL", "name", false, &Service::Name},
          {"container_name", "text NOT NULL", "container_name", false, &Service::ContainerName},
          {"domain", "text NOT NULL", "domain", false, &Service::Domain},
          {"local_port", "integer NOT NULL", "local_port", false, &Service::LocalPort},
          {"remote_port", "integer NOT NULL", "remote_port", false, &Service::RemotePort},
          {"status", "text NOT NULL", "status", false, &Service::Status},
          {"f_rpc_status", "text", "frpc_status", true, &Service::FRPCStatus},
          {"last_check", "datetime", "last_check", true, &Service::LastCheck},
          {"created_at", "datetime", "created_at", false, &Service::CreatedAt},
          {"updated_at", "datetime", "updated_at", false, &Service::UpdatedAt},
      },
      {{"idx_services_name", "name", true}},
  };
  return table;
}

template <>
const Table<Log>& TableOf<Log>() {
  static const Table<Log> table{
      "logs",
      {
          {"id", kId, "id", false, &Log::ID},
          {"service_id", "integer", "service_id", true, &Log::ServiceID},
          {"action", "text NOT NULL", "action", false, &Log::Action},
          {"status", "text NOT NULL", "status", false, &Log::Status},
          {"message", "text", "message", true, &Log::Message},
          {"created_at", "datetime", "created_at", false, &Log::CreatedAt},
      },
      {},
  };
  return table;
}

template <>
const Table<Check>& TableOf<Check>() {
  static const Table<Check> table{
      "checks",
      {
          {"id", kId, "id", false, &Check::ID},
          {"service_id", "integer NOT NULL", "service_id", false, &Check::ServiceID},
          {"checked_at", "datetime NOT NULL", "checked_at", false, &Check::CheckedAt},
          {"state", "text NOT NULL", "state", false, &Check::State},
          {"detail", "text", "detail", false, &Check::Detail},
          {"latency_ms", "integer", "latency_ms", true, &Check::LatencyMs},
      },
      {{"idx_checks_service_id", "service_id", false},
       {"idx_checks_checked_at", "checked_at", false}},
  };
  return table;
}

template <Record R>
Value Get(const R& record, const Field<R>& field) {
  return std::visit([&](auto member) { return Value(record.*member); }, field.member);
}

template <Record R>
Status Set(R& record, const Field<R>& field, const Value& value) {
  return std::visit(
      [&](auto member) -> Status {
        auto& target = record.*member;
        using T = std::remove_cvref_t<decltype(target)>;
        if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>) {
          auto n = ReadInteger<T>(field.column, value);
          if (!n) return std::unexpected(n.error());
          target = *n;
        } else if constexpr (std::is_same_v<T, std::optional<uint64_t>>) {
          if (value.IsNull()) {
            target.reset();
          } else {
            auto n = ReadInteger<uint64_t>(field.column, value);
            if (!n) return std::unexpected(n.error());
            target = *n;
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          target = ReadText(value);
        } else if constexpr (std::is_same_v<T, Time>) {
          target = ReadTime(value);
        } else {
          static_assert(std::is_same_v<T, std::optional<Time>>);
          if (value.IsNull()) {
            target.reset();
          } else {
            target = ReadTime(value);
          }
        }
        return {};
      },
      field.member);
}

template <>
const Table<Token>& TableOf<Token>() {
  static const Table<Token> table{
      "tokens",
      {
          {"id", kId, "id", false, &Token::ID},
          {"name", "text NOT NULL", "name", false, &Token::Name},
          {"secret_hash", "text NOT NULL", "secret_hash", false, &Token::SecretHash},
          {"scopes", "text NOT NULL", "scopes", false, &Token::Scopes},
          {"services", "text", "services", true, &Token::Services},
          {"containers", "text", "containers", true, &Token::Containers},
          {"domains", "text", "domains", true, &Token::Domains},
          {"expires_at", "datetime", "expires_at", true, &Token::ExpiresAt},
          {"created_at", "datetime", "created_at", false, &Token::CreatedAt},
          {"last_used_at", "datetime", "last_used_at", true, &Token::LastUsedAt},
      },
      {{"idx_tokens_name", "name", true}, {"idx_tokens_secret_hash", "secret_hash", true}},
  };
  return table;
}

base::Time* CreatedAt(Port& r) { return &r.CreatedAt; }
base::Time* CreatedAt(Service& r) { return &r.CreatedAt; }
base::Time* CreatedAt(Log& r) { return &r.CreatedAt; }
base::Time* CreatedAt(Check& r) { return &r.CheckedAt; }
base::Time* UpdatedAt(Port& r) { return &r.UpdatedAt; }
base::Time* UpdatedAt(Service& r) { return &r.UpdatedAt; }
base::Time* UpdatedAt(Log&) { return nullptr; }
base::Time* UpdatedAt(Check&) { return nullptr; }
base::Time* CreatedAt(Token& r) { return &r.CreatedAt; }
base::Time* UpdatedAt(Token&) { return nullptr; }

template <Record R>
std::string CreateTableSql(std::string_view table_name) {
  return CreateTableSql<R>(table_name, SqliteDialect());
}

template <Record R>
std::string CreateTableSql(std::string_view table_name, const Dialect& dialect) {
  std::string sql = fmt::format("CREATE TABLE `{}` (", table_name);
  bool first = true;
  for (const Field<R>& f : TableOf<R>().fields) {
    if (!first) sql += ',';
    first = false;
    fmt::format_to(std::back_inserter(sql), "`{}` {}", f.column, dialect.Declaration(f.declaration));
  }
  sql += ')';
  return sql;
}

std::string CreateIndexSql(std::string_view table, const Index& index) {
  return fmt::format("CREATE {}INDEX `{}` ON `{}`(`{}`)", index.unique ? "UNIQUE " : "", index.name,
                     table, index.column);
}

#define TUNNELSMITH_INSTANTIATE(R)                           \
  template Value Get<R>(const R&, const Field<R>&);          \
  template Status Set<R>(R&, const Field<R>&, const Value&); \
  template std::string CreateTableSql<R>(std::string_view);             \
  template std::string CreateTableSql<R>(std::string_view, const Dialect&);
TUNNELSMITH_INSTANTIATE(Port)
TUNNELSMITH_INSTANTIATE(Service)
TUNNELSMITH_INSTANTIATE(Log)
TUNNELSMITH_INSTANTIATE(Check)
TUNNELSMITH_INSTANTIATE(Token)
#undef TUNNELSMITH_INSTANTIATE

}  // namespace tunnelsmith::db
