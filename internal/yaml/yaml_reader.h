// Reads YAML text into the tree of yaml_writer.h (yaml-cpp does the parsing). Keys are matched
// exactly; scalars keep their kind and mappings their order, so that writing the tree back keeps
// what every value means. Comments, anchors, tags and documents after the first are not kept.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/yaml/yaml_writer.h"

namespace tunnelsmith::yaml {

// The first document of `text`; an empty document (no text, only comments, or a bare null) is a
// null node. Aliases are expanded. Fails with an error whose text begins "yaml: " and names the
// line and column where it can: a syntax error, a key repeated in one mapping, a key that is not a
// scalar, a tag other than the standard ones (!!str, !!int, !!float, !!bool, !!null, !!seq, !!map)
// or one that does not fit its value, a scalar that is not valid UTF-8, or a document whose
// aliases expand to more than a million nodes.
base::Result<YamlNode> ReadYaml(std::string_view text);

struct YamlDocuments {
  YamlNode first;     // as ReadYaml gives it
  bool more = false;  // another document with anything in it (or text that is not YAML) follows
};

// The first document as ReadYaml reads it, and whether the text goes on after it: empty documents
// after the first do not count, since writing the first back loses nothing of them.
base::Result<YamlDocuments> ReadYamlDocuments(std::string_view text);

// ReadYamlDocuments by the general parser alone, without the fast path for the writer's layout
// (yaml_layout_reader.h); the tests check that path against it.
base::Result<YamlDocuments> ReadYamlDocumentsGeneral(std::string_view text);

}  // namespace tunnelsmith::yaml
