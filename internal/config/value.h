// The parsed configuration: a tree of mappings (keys in lower case), lists and scalars, the same
// for every file format.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace tunnelsmith::config {

struct Value {
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;

  // std::monostate is YAML's null (and an empty value).
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Map> data;

  bool IsNull() const { return std::holds_alternative<std::monostate>(data); }
  const Map* AsMap() const { return std::get_if<Map>(&data); }
};

// The lenient conversions of typed lookups.
//
// Text: text unchanged; an integer in decimal; a float in its shortest decimal form without
// exponent ("20000.9", "+Inf", "NaN"); a bool as "true" or "false"; null, a list or a mapping as
// "".
std::string ToText(const Value& value);

// Integer: an integer unchanged; a float cut toward zero (NaN gives 0, values beyond the 64-bit
// range the nearest limit); a bool as 1 or 0; text read by base::ParseInt after text of the form
// [+-]digits.digits is cut at the "."; anything else, and text that does not read, gives 0.
int64_t ToInt(const Value& value);

// List of texts: a list gives each element as ToText (empty when an element is itself a list or a
// mapping); text is split at runs of white space; null or a mapping give the empty list; any
// other value a list of its text.
std::vector<std::string> ToTextList(const Value& value);

}  // namespace tunnelsmith::config
