// The PostgreSQL side of Connection: the only place that speaks libpq. Statements go out with their
// values as parameters in text form (the server infers each one's type from where it stands) and
// rows come back as text, read by the column's type.
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <memory>

#include "internal/base/libpq.h"
#include "internal/db/connection.h"
#include "internal/db/store_copy.h"

namespace tunnelsmith::db {
namespace {

// Loaded by OpenPostgres before any other use.
const base::Libpq& pq() { return **base::LoadLibpq(); }

using base::Error;
using base::ErrorKind;
using base::Status;

// Type numbers of pg_type that read as integers or reals.
constexpr Oid kBool = 16;
constexpr Oid kInt8 = 20;
constexpr Oid kInt2 = 21;
constexpr Oid kInt4 = 23;
constexpr Oid kOid = 26;
constexpr Oid kFloat4 = 700;
constexpr Oid kFloat8 = 701;
constexpr Oid kNumeric = 1700;

bool IsIntegerType(Oid type) {
  return type == kInt8 || type == kInt4 || type == kInt2 || type == kOid || type == kBool;
}
bool IsRealType(Oid type) { return type == kFloat4 || type == kFloat8 || type == kNumeric; }

// SQLSTATE classes the callers branch on: a constraint (23) is a conflict; a lost or refused
// connection (08), a server shutting down (57P), a lock wait that ran out (55P03), a deadlock or
// serialization failure (40) and a server that no longer takes writes (25006: a standby) are
// unavailable: trying again later, or on the next primary, may work.
ErrorKind KindOf(std::string_view state) {
  if (state.starts_with("23")) return ErrorKind::kConflict;
  if (state.starts_with("08") || state.starts_with("57P") || state.starts_with("40") ||
      state == "55P03" || state == "25006" || state.starts_with("53")) {
    return ErrorKind::kUnavailable;
  }
  return ErrorKind::kOther;
}

std::string Trimmed(const char* message) {
  std::string text = message == nullptr ? "" : message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (std::string_view prefix : {"ERROR:  ", "FATAL:  "}) {
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
  }
  return text;
}

struct ResultCloser {
  void operator()(PGresult* result) const { pq().PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultCloser>;

class PostgresRow final : public Row {
 public:
  PostgresRow(const PGresult* result, int row) : result_(result), row_(row) {}
  int Size() const override { return pq().PQnfields(result_); }
  std::string_view Name(int column) const override { return pq().PQfname(result_, column); }
  Value Get(int column) const override {
    if (pq().PQgetisnull(result_, row_, column)) return Value();
    const Oid type = pq().PQftype(result_, column);
    if (IsIntegerType(type)) return Value(Integer(column));
    if (IsRealType(type)) return Value(std::strtod(pq().PQgetvalue(result_, row_, column), nullptr));
    return Value(std::string(TextView(column)));
  }
  int64_t Integer(int column) const override {
    const std::string_view text = TextView(column);
    if (text == "t") return 1;  // booleans
    int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
  }
  std::string Text(int column) const override { return std::string(TextView(column)); }
  bool IsInteger(int column) const override {
    return !pq().PQgetisnull(result_, row_, column) && IsIntegerType(pq().PQftype(result_, column));
  }
  bool IsText(int column) const override {
    if (pq().PQgetisnull(result_, row_, column)) return false;
    const Oid type = pq().PQftype(result_, column);
    return !IsIntegerType(type) && !IsRealType(type);
  }
  std::string_view TextView(int column) const override {
    if (pq().PQgetisnull(result_, row_, column)) return {};
    return std::string_view(pq().PQgetvalue(result_, row_, column),
                            static_cast<size_t>(pq().PQgetlength(result_, row_, column)));
  }

 private:
  const PGresult* result_;
  int row_;
};

class PostgresLink final : public Link {
 public:
  explicit PostgresLink(PGconn* conn) : conn_(conn) {}
  PostgresLink(const PostgresLink&) = delete;
  PostgresLink& operator=(const PostgresLink&) = delete;
  ~PostgresLink() override { pq().PQfinish(conn_); }

  base::Result<int64_t> Exec(std::string_view sql, std::span<const Value> values,
                             const RowFunction& on_row,
                             std::vector<std::string>* columns) override;
  Status Control(const char* sql) override;
  int64_t LastInsertRowId() const override { return 0; }  // inserts use RETURNING
  bool InTransaction() const override {
    const PGTransactionStatusType status = pq().PQtransactionStatus(conn_);
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
  }
  bool Broken() const override { return pq().PQstatus(conn_) != CONNECTION_OK; }
  const Dialect& dialect() const override { return PostgresDialect(); }

 private:
  // The failure of `result` (nullptr: the connection's own).
  Error ErrorOf(const PGresult* result) const {
    if (result == nullptr || pq().PQresultStatus(result) == PGRES_FATAL_ERROR) {
      const char* state =
          result == nullptr ? nullptr : pq().PQresultErrorField(result, PG_DIAG_SQLSTATE);
      const char* primary =
          result == nullptr ? nullptr : pq().PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
      std::string message = Trimmed(primary != nullptr ? primary : pq().PQerrorMessage(conn_));
      if (message.empty()) message = "the connection to the database was lost";
      // Without a state the server never answered: the connection is gone.
      return Error(std::move(message),
                   state != nullptr ? KindOf(state) : ErrorKind::kUnavailable);
    }
    return Error(Trimmed(pq().PQresultErrorMessage(result)));
  }

  PGconn* conn_;
};

base::Result<int64_t> PostgresLink::Exec(std::string_view sql, std::span<const Value> values,
                                         const RowFunction& on_row,
                                         std::vector<std::string>* columns) {
  const std::string text = PostgresSql(sql);
  std::vector<std::string> rendered(values.size());
  std::vector<const char*> params(values.size(), nullptr);
  for (size_t i = 0; i < values.size(); ++i) {
    const Value& v = values[i];
    if (const int64_t* n = v.AsInteger()) {
      rendered[i] = std::to_string(*n);
    } else if (const std::string* s = v.AsText()) {
      // libpq takes texts up to a NUL; a text that holds one cannot be sent as it is.
      if (s->find('\0') != std::string::npos) {
        return base::Fail("a text value holds a NUL character", ErrorKind::kInvalid);
      }
      params[i] = s->c_str();
      continue;
    } else if (const base::Time* t = v.AsTime()) {
      rendered[i] = t->StoredText();
    } else if (const double* d = v.AsReal()) {
      rendered[i] = fmt::format("{}", *d);
    } else if (v.IsNull()) {
      continue;
    } else {
      return base::Fail("a list can only stand for \"IN ?\"", ErrorKind::kInvalid);
    }
    params[i] = rendered[i].c_str();
  }
  ResultPtr result(pq().PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr,
                                params.data(), nullptr, nullptr, 0));
  const ExecStatusType status = result ? pq().PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(ErrorOf(result.get()));
  }
  if (columns != nullptr) {
    columns->clear();
    for (int i = 0; i < pq().PQnfields(result.get()); ++i) columns->emplace_back(pq().PQfname(result.get(), i));
  }
  if (on_row) {
    for (int row = 0; row < pq().PQntuples(result.get()); ++row) {
      TRY(on_row(PostgresRow(result.get(), row)));
    }
  }
  // Rows a query returned do not count as changed, as on SQLite; an INSERT ... RETURNING still
  // tells its inserted rows.
  const std::string_view command = pq().PQcmdStatus(result.get());
  if (command.starts_with("SELECT")) return 0;
  const char* tuples = pq().PQcmdTuples(result.get());
  int64_t changed = 0;
  if (tuples != nullptr && *tuples != '\0') {
    std::from_chars(tuples, tuples + std::strlen(tuples), changed);
  }
  return changed;
}

Status PostgresLink::Control(const char* sql) {
  ResultPtr result(pq().PQexec(conn_, sql));
  const ExecStatusType status = result ? pq().PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(ErrorOf(result.get()));
  }
  return {};
}

void IgnoreNotice(void*, const char*) {}

}  // namespace

bool UrlHasPassword(const std::string& url) {
  if (!base::LoadLibpq()) return false;
  char* parseError = nullptr;
  PQconninfoOption* parsed = pq().PQconninfoParse(url.c_str(), &parseError);
  if (parsed == nullptr) {
    pq().PQfreemem(parseError);
    return false;
  }
  bool has = false;
  for (const PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val != nullptr && *o->val != '\0') {
      has = true;
    }
  }
  pq().PQconninfoFree(parsed);
  return has;
}

base::Result<Connection> Connection::OpenPostgres(const std::string& url) {
  if (auto loaded = base::LoadLibpq(); !loaded) return std::unexpected(loaded.error());
  // Checked first: libpq's complaints about a malformed string quote pieces of it, which may hold
  // the password.
  char* parseError = nullptr;
  PQconninfoOption* parsed = pq().PQconninfoParse(url.c_str(), &parseError);
  if (parsed == nullptr) {
    pq().PQfreemem(parseError);
    return base::Fail("invalid connection string (want a libpq key=value string or a "
                      "postgresql:// URI)",
                      ErrorKind::kInvalid);
  }
  std::string password;
  for (const PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val != nullptr) password = o->val;
  }
  pq().PQconninfoFree(parsed);
  // Defaults that the string itself may override (later entries win): a bound on connecting, the
  // name the server shows, and lock waits of at most five seconds, as SQLite's busy time-out.
  const char* keywords[] = {"connect_timeout", "fallback_application_name", "options", "dbname",
                            nullptr};
  const char* values[] = {"10", "tunnelsmith", "-c lock_timeout=5000", url.c_str(), nullptr};
  PGconn* conn = pq().PQconnectdbParams(keywords, values, 1);
  if (conn == nullptr) return base::Fail("out of memory", ErrorKind::kUnavailable);
  auto link = std::make_unique<PostgresLink>(conn);
  // Notices ("relation already exists, skipping") would go to standard error.
  pq().PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
  if (pq().PQstatus(conn) != CONNECTION_OK) {
    // libpq names hosts, ports and users, never the password; should a message ever hold it,
    // it is blotted out.
    std::string message = Trimmed(pq().PQerrorMessage(conn));
    for (size_t at; !password.empty() && (at = message.find(password)) != std::string::npos;) {
      message.replace(at, password.size(), "***");
    }
    return base::Fail(std::move(message), ErrorKind::kUnavailable);
  }
  return Connection(std::move(link));
}

}  // namespace tunnelsmith::db
