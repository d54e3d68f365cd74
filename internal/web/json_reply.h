// Building the JSON bodies of replies. Objects the server makes itself (the envelopes around
// records and counts) list their keys in ascending byte order, so a client or a diff sees the
// same text for the same data; values are JSON texts made elsewhere (records keep the field
// order of their own JSON form). Strings are escaped by base::AppendJsonString.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tunnelsmith::web {

class JsonObject {
 public:
  // Adds `key` with `json`, a JSON text written as it is; a key added twice keeps the last value.
  JsonObject& Raw(std::string_view key, std::string json);
  JsonObject& Int(std::string_view key, int64_t value);
  JsonObject& String(std::string_view key, std::string_view value);
  JsonObject& Bool(std::string_view key, bool value);

  // The object, keys in ascending byte order, no white space.
  std::string Text() const;

 private:
  std::map<std::string, std::string, std::less<>> fields_;
};

// A JSON array of the JSON texts `items`, in their order.
std::string JsonArray(const std::vector<std::string>& items);

}  // namespace tunnelsmith::web
