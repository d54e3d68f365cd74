// A fast reader for the plain block layout that WriteYaml produces, and that people write by hand
// in the same manner: the common shape of a large Traefik file. ReadYaml tries it first and hands
// every other text to the general parser.
#pragma once

#include <optional>
#include <string_view>

#include "internal/yaml/yaml_writer.h"

namespace tunnelsmith::yaml {

// The tree of `text` when the text is a mapping at the first column made only of
//   key: value         one-line plain or quoted (single, or double without escapes) scalars,
//   key:               followed by a more indented mapping or sequence,
//   - item             sequence items: scalars, or mappings whose first key is on the dash line,
//   {} and []          empty collections,
// in printable ASCII, with empty lines anywhere; otherwise nothing. The tree is the one the general
// parser builds (kinds, texts, `plain`, lines and columns), and the text then holds one document.
// Comments, anchors, aliases, tags, flow collections, multi-line scalars, escapes, tabs, carriage
// returns, other bytes, null or repeated keys and any doubt give nothing: the general parser reads
// those texts, or refuses them with its own message.
std::optional<YamlNode> ReadYamlLayout(std::string_view text);

}  // namespace tunnelsmith::yaml
