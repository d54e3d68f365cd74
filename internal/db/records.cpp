#include "internal/db/records.h"

#include <fmt/format.h>

#include "internal/base/json_text.h"
#include "internal/db/schema.h"

namespace tunnelsmith::db {
namespace {

void AppendTime(std::string& out, const base::Time& time) {
  out += '"';
  out += time.Rfc3339();
  out += '"';
}

template <Record R>
void AppendRecordJson(std::string& out, const R& record) {
  out += '{';
  bool first = true;
  auto key = [&](const Field<R>& field) {
    if (!first) out += ',';
    first = false;
    base::AppendJsonString(out, field.json);
    out += ':';
  };
  for (const Field<R>& field : TableOf<R>().fields) {
    std::visit(
        [&](auto member) {
          const auto& value = record.*member;
          using T = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (field.omit_empty && value.empty()) return;
            key(field);
            base::AppendJsonString(out, value);
          } else if constexpr (std::is_same_v<T, base::Time>) {
            key(field);
            AppendTime(out, value);
          } else if constexpr (std::is_same_v<T, std::optional<base::Time>>) {
            if (!value) return;
            key(field);
            AppendTime(out, *value);
          } else if constexpr (std::is_same_v<T, std::optional<uint64_t>>) {
            if (!value) return;
            key(field);
            fmt::format_to(std::back_inserter(out), "{}", *value);
          } else {
            key(field);
            fmt::format_to(std::back_inserter(out), "{}", value);
          }
        },
        field.member);
  }
  out += '}';
}

template <Record R>
std::string RecordJson(const R& record) {
  std::string out;
  AppendRecordJson(out, record);
  return out;
}

}  // namespace

void AppendJson(std::string& out, const Port& port) { AppendRecordJson(out, port); }
void AppendJson(std::string& out, const Service& service) { AppendRecordJson(out, service); }
void AppendJson(std::string& out, const Log& log) { AppendRecordJson(out, log); }
void AppendJson(std::string& out, const Check& check) { AppendRecordJson(out, check); }
std::string ToJson(const Port& port) { return RecordJson(port); }
std::string ToJson(const Service& service) { return RecordJson(service); }
std::string ToJson(const Log& log) { return RecordJson(log); }
std::string ToJson(const Check& check) { return RecordJson(check); }

}  // namespace tunnelsmith::db
