// Reads YAML text into the tree of yaml_writer.h (yaml-cpp does the parsing). Keys are matched
// exactly; scalars keep their kind and mappings their order, so that writing the tree back keeps
// what every value means. Comments, anchors, tags and documents after the first are not kept.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/core/yaml_writer.h"

namespace tunnelsmith::core {

// The first document of `text`; an empty document (no text, only comments, or a bare null) is a
// null node. Aliases are expanded. Fails with an error whose text begins "yaml: " and names the
// line and column where it can: a syntax error, a key repeated in one mapping, a key that is not a
// scalar, a tag other than the standard ones (!!str, !!int, !!float, !!bool, !!null, !!seq, !!map)
// or one that does not fit its value, a scalar that is not valid UTF-8, or a document whose
// aliases expand to more than a million nodes.
base::Result<YamlNode> ReadYaml(std::string_view text);

// Whether `text` goes on after its first document with a document that holds anything (or is not
// valid YAML). Empty documents after the first, and a first document that is broken, do not count.
bool HoldsSeveralYamlDocuments(std::string_view text);

}  // namespace tunnelsmith::core
