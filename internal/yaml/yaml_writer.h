// YAML documents as this tool keeps and writes them: a tree that holds what is needed to write a
// document back with the same meaning (the kind of every scalar and the order of keys), and a
// block-style writer whose layout is fixed byte for byte, so that the Traefik file is
// reproducible. The reader that builds such trees from text is in yaml_reader.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tunnelsmith::yaml {

enum class YamlKind : uint8_t { kNull, kBool, kNumber, kText, kSequence, kMapping };

struct YamlEntry;

// One node of a document. Scalars keep their kind: a number or a boolean holds its text as
// written (10, 0x1F, true), a text its value. Mappings keep their keys in order; keys are scalars.
// (The members are ordered so that a node takes 96 bytes: a Traefik file of 20,000 services
// makes some 400,000 of them.)
struct YamlNode {
  std::string text;                // kBool, kNumber: as written; kText: the value
  std::vector<YamlNode> items;     // kSequence
  std::vector<YamlEntry> entries;  // kMapping
  int line = 0;                    // where the reader found the node, 1-based; 0 when built here
  int column = 0;
  YamlKind kind = YamlKind::kNull;
  bool plain = false;  // kText: the source wrote it unquoted (see WriteYaml)

  static YamlNode Null();
  static YamlNode Text(std::string value);
  static YamlNode Number(std::string written);
  static YamlNode Bool(bool value);
  // Overloads, not default arguments: a default `{}` would use vector members while YamlNode and
  // YamlEntry are still incomplete, which clang rejects.
  static YamlNode Sequence();
  static YamlNode Sequence(std::vector<YamlNode> items);
  static YamlNode Mapping();
  static YamlNode Mapping(std::vector<YamlEntry> entries);

  bool IsScalar() const;
  bool IsCollection() const { return kind == YamlKind::kSequence || kind == YamlKind::kMapping; }

  // Mappings: the value under the key whose text is `key`, or nullptr.
  YamlNode* Find(std::string_view key);
  const YamlNode* Find(std::string_view key) const;
  // Mappings: replaces the value under `key` where it stands, or appends a text key.
  YamlNode& Set(std::string_view key, YamlNode value);
  // Mappings: removes the entry under `key`; whether there was one.
  bool Erase(std::string_view key);

  // Same kinds, texts, items and entries in the same order; positions and `plain` are not part of
  // a node's value.
  friend bool operator==(const YamlNode& a, const YamlNode& b);
};

// Equal and also in the same positions with the same `plain` flags throughout: the same reading
// of a text, which is what two readers of one text must agree on (error messages and the writer
// use positions and `plain`).
bool SameReading(const YamlNode& a, const YamlNode& b);

struct YamlEntry {
  YamlNode key;
  YamlNode value;
  friend bool operator==(const YamlEntry& a, const YamlEntry& b) = default;
};

// How a plain (unquoted) scalar reads: null (empty, ~, null, Null, NULL), a boolean (true, True,
// TRUE, false, False, FALSE), a number (decimal, 0x, 0o and 0b integers with optional sign and
// underscores, decimal floats, .inf, -.inf, .nan and their capitalised forms), or else a text.
YamlKind ResolvePlain(std::string_view text);

// The document as block-style YAML text, ending in a line feed:
// - 4 blanks per level; a sequence under a key starts each item with "- " 4 blanks further in, a
//   mapping item has its first key on the dash line and the others 2 blanks in from the dash;
// - empty collections are written {} and []; null as null; numbers and booleans as written;
// - keys longer than 128 bytes in the explicit "? key" / ":" form;
// - texts plain unless a reader would take them for something else (double quotes: the words
//   null, true, yes, on, ..., numbers, dates and timestamps, sexagesimal numbers, <<), unless they
//   hold indicators (single quotes), tabs or characters that are not printable (double quotes
//   with escapes), or line feeds (a literal block, or double quotes where a block cannot hold
//   them); other characters as they are, in UTF-8. A text read unquoted (`plain`) stays unquoted
//   when it does not read as null, boolean or number and needs no quotes for its characters.
// Fails with an error beginning "yaml: " on a text that is not valid UTF-8 or a number or boolean
// whose text does not read as one. `expectedSize`, when known (the size of the text the document
// was read from), saves growing the result many times over.
base::Result<std::string> WriteYaml(const YamlNode& root, size_t expectedSize = 0);

// The scalar `node` as WriteYaml writes it on the line of a key (`key`) or of a value; nothing
// where WriteYaml would write it otherwise (a literal block, an explicit key of more than 128
// bytes) or refuse it. For readers that check a text is what the writer gives.
std::optional<std::string> WriteInlineScalar(const YamlNode& node, bool key);

// Whether WriteYaml writes a text that was read unquoted as it is, in the quick case of printable
// ASCII without blanks (most names, rules and URLs); false leaves it to WriteInlineScalar.
bool WritesPlainAsIs(std::string_view text);

}  // namespace tunnelsmith::yaml
