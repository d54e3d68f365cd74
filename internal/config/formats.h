// Readers of the configuration file formats. Each gives the top-level mapping with every key in
// lower case (of two keys that differ only in case the later one wins), or an error when the text
// does not parse or its top level is not a mapping.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/config/value.h"

namespace tunnelsmith::config {

// YAML 1.2 core types for plain scalars: null (~, null, empty), true/false, integers (decimal,
// 0x, 0o, 0b, a leading 0 for octal, underscores ignored), floats (with .inf and .nan); quoted
// scalars and "!!str" are text. An empty document is an empty mapping.
base::Result<Value> ParseYaml(std::string_view text);

// JSON: numbers without fraction or exponent are integers, others floats.
base::Result<Value> ParseJson(std::string_view text);

// TOML: dates and times become their TOML text.
base::Result<Value> ParseToml(std::string_view text);

// dotenv: KEY=VALUE lines, values always text. Blank lines and lines starting with # are
// skipped; "export " before a key is allowed; blanks around key and value are dropped; a value
// may be in single quotes (taken literally) or double quotes (with \n, \t, \", \\ and \$); an
// unquoted value ends before " #".
base::Result<Value> ParseDotenv(std::string_view text);

}  // namespace tunnelsmith::config
