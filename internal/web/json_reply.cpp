#include "internal/web/json_reply.h"

#include "internal/base/json_text.h"

namespace tunnelsmith::web {

JsonObject& JsonObject::Raw(std::string_view key, std::string json) {
  fields_.insert_or_assign(std::string(key), std::move(json));
  return *this;
}

JsonObject& JsonObject::Int(std::string_view key, int64_t value) {
  return Raw(key, std::to_string(value));
}

JsonObject& JsonObject::String(std::string_view key, std::string_view value) {
  return Raw(key, base::JsonString(value));
}

JsonObject& JsonObject::Bool(std::string_view key, bool value) {
  return Raw(key, value ? "true" : "false");
}

std::string JsonObject::Text() const {
  // std::string orders by char_traits<char>::lt, which compares as unsigned char: byte order.
  std::string out = "{";
  for (const auto& [key, value] : fields_) {
    if (out.size() > 1) out += ',';
    base::AppendJsonString(out, key);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

std::string JsonArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    out += item;
  }
  out += ']';
  return out;
}

}  // namespace tunnelsmith::web
