#include "internal/yaml/yaml_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <utility>

#include "internal/base/json_text.h"
#include "internal/base/utf8.h"

namespace tunnelsmith::yaml {

using base::DecodeUtf8;
using base::IsValidUtf8;
using base::kInvalidUtf8;

using base::Fail;
using base::Result;

YamlNode YamlNode::Null() { return {}; }

YamlNode YamlNode::Text(std::string value) {
  YamlNode n;
  n.kind = YamlKind::kText;
  n.text = std::move(value);
  return n;
}

YamlNode YamlNode::Number(std::string written) {
  YamlNode n;
  n.kind = YamlKind::kNumber;
  n.text = std::move(written);
  return n;
}

YamlNode YamlNode::Bool(bool value) {
  YamlNode n;
  n.kind = YamlKind::kBool;
  n.text = value ? "true" : "false";
  return n;
}

YamlNode YamlNode::Sequence() { return Sequence(std::vector<YamlNode>{}); }

YamlNode YamlNode::Sequence(std::vector<YamlNode> items) {
  YamlNode n;
  n.kind = YamlKind::kSequence;
  n.items = std::move(items);
  return n;
}

YamlNode YamlNode::Mapping() { return Mapping(std::vector<YamlEntry>{}); }

YamlNode YamlNode::Mapping(std::vector<YamlEntry> entries) {
  YamlNode n;
  n.kind = YamlKind::kMapping;
  n.entries = std::move(entries);
  return n;
}

static_assert(sizeof(YamlNode) <= 96, "see the note on the order of YamlNode's members");

bool YamlNode::IsScalar() const { return !IsCollection(); }

YamlNode* YamlNode::Find(std::string_view key) {
  for (auto& entry : entries) {
    if (entry.key.text == key) return &entry.value;
  }
  return nullptr;
}

const YamlNode* YamlNode::Find(std::string_view key) const {
  return const_cast<YamlNode*>(this)->Find(key);
}

YamlNode& YamlNode::Set(std::string_view key, YamlNode value) {
  if (YamlNode* existing = Find(key)) return *existing = std::move(value);
  entries.push_back({Text(std::string(key)), std::move(value)});
  return entries.back().value;
}

bool YamlNode::Erase(std::string_view key) {
  const auto it =
      std::ranges::find_if(entries, [&](const YamlEntry& e) { return e.key.text == key; });
  if (it == entries.end()) return false;
  entries.erase(it);
  return true;
}

bool operator==(const YamlNode& a, const YamlNode& b) {
  return a.kind == b.kind && a.text == b.text && a.items == b.items && a.entries == b.entries;
}

bool SameReading(const YamlNode& a, const YamlNode& b) {
  if (a.kind != b.kind || a.text != b.text || a.plain != b.plain || a.line != b.line ||
      a.column != b.column || a.items.size() != b.items.size() ||
      a.entries.size() != b.entries.size()) {
    return false;
  }
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!SameReading(a.items[i], b.items[i])) return false;
  }
  for (size_t i = 0; i < a.entries.size(); ++i) {
    if (!SameReading(a.entries[i].key, b.entries[i].key) ||
        !SameReading(a.entries[i].value, b.entries[i].value)) {
      return false;
    }
  }
  return true;
}

namespace {

bool IsDecimal(char c) { return c >= '0' && c <= '9'; }

bool AllOf(std::string_view s, std::string_view digits) {
  return !s.empty() && s.find_first_not_of(digits) == std::string_view::npos;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloatSyntax(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && IsDecimal(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Integers with an optional sign: decimal, or 0x, 0o, 0b with their digits (either case).
bool IsIntSyntax(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.size() > 2 && s[0] == '0') {
    const std::string_view rest = s.substr(2);
    switch (s[1]) {
      case 'x':
      case 'X':
        return AllOf(rest, "0123456789abcdefABCDEF");
      case 'o':
      case 'O':
        return AllOf(rest, "01234567");
      case 'b':
      case 'B':
        return AllOf(rest, "01");
    }
  }
  return AllOf(s, "0123456789");
}

template <size_t N>
bool OneOf(std::string_view s, const std::array<std::string_view, N>& words) {
  return std::ranges::find(words, s) != words.end();
}

constexpr std::array<std::string_view, 5> kNullWords = {"", "~", "null", "Null", "NULL"};
constexpr std::array<std::string_view, 6> kBoolWords = {"true",  "True",  "TRUE",
                                                        "false", "False", "FALSE"};
constexpr std::array<std::string_view, 12> kSpecialFloats = {".nan",  ".NaN",  ".NAN",  ".inf",
                                                             ".Inf",  ".INF",  "+.inf", "+.Inf",
                                                             "+.INF", "-.inf", "-.Inf", "-.INF"};
// Booleans of older YAML readers.
constexpr std::array<std::string_view, 16> kOldBools = {"y",  "Y",   "yes", "Yes", "YES", "n",
                                                        "N",  "no",  "No",  "NO",  "on",  "On",
                                                        "ON", "off", "Off", "OFF"};

// Reads a text from the front, for the patterns below (hand-written: a regular expression engine
// may recurse once per character and overflow the stack on a long text).
struct Cursor {
  std::string_view s;
  size_t i = 0;

  bool Done() const { return i == s.size(); }
  bool Take(char c) {
    if (i == s.size() || s[i] != c) return false;
    ++i;
    return true;
  }
  bool TakeOneOf(std::string_view chars) {
    if (i == s.size() || chars.find(s[i]) == std::string_view::npos) return false;
    ++i;
    return true;
  }
  // Takes up to `most` characters of `chars`; how many.
  size_t TakeRun(std::string_view chars, size_t most = std::string_view::npos) {
    const size_t start = i;
    while (i - start < most && TakeOneOf(chars)) {
    }
    return i - start;
  }
  size_t Digits(size_t most = std::string_view::npos) { return TakeRun("0123456789", most); }
  bool OneOrTwoDigits() { return Digits(2) > 0; }
};

// Sexagesimal numbers of older readers: [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
bool IsSexagesimal(std::string_view s) {
  Cursor c{s};
  c.TakeOneOf("+-");
  if (c.Digits(1) != 1) return false;
  c.TakeRun("0123456789_");
  size_t groups = 0;
  while (c.Take(':')) {
    // [0-5]?[0-9]: two digits when they fit, since a digit cannot follow the group.
    if (c.i + 1 < s.size() && s[c.i] >= '0' && s[c.i] <= '5' && IsDecimal(s[c.i + 1])) {
      c.i += 2;
    } else if (c.Digits(1) != 1) {
      return false;
    }
    ++groups;
  }
  if (groups == 0) return false;
  if (c.Take('.')) c.TakeRun("0123456789_");
  return c.Done();
}

// Dates and timestamps: YYYY-M-D, optionally followed by T or blanks, H:M:S, a fraction and a
// zone (Z or an offset, after optional blanks).
bool IsTimestamp(std::string_view s) {
  Cursor c{s};
  if (c.Digits(4) != 4 || !c.Take('-') || !c.OneOrTwoDigits() || !c.Take('-') ||
      !c.OneOrTwoDigits()) {
    return false;
  }
  if (c.Done()) return true;
  if (!c.TakeOneOf("Tt") && c.TakeRun(" \t") == 0) return false;
  if (!c.OneOrTwoDigits() || !c.Take(':') || !c.OneOrTwoDigits() || !c.Take(':') ||
      !c.OneOrTwoDigits()) {
    return false;
  }
  if (c.Take('.')) c.Digits();
  const size_t blanks = c.TakeRun(" \t");
  if (c.Done()) return blanks == 0;
  if (c.Take('Z')) return c.Done();
  if (!c.TakeOneOf("+-") || !c.OneOrTwoDigits()) return false;
  if (c.Take(':') && c.Digits(2) != 2) return false;
  return c.Done();
}

// Whether a reader would take the unquoted text for something other than a text.
bool ReadsAsOtherType(std::string_view s) {
  return ResolvePlain(s) != YamlKind::kText || OneOf(s, kOldBools) || IsSexagesimal(s) ||
         IsTimestamp(s) || s == "<<";
}

// Printable characters: those YAML allows in a document, less the line breaks and the byte order
// mark, which are written as escapes so that no reader can take them for layout.
bool IsPrintable(char32_t c) {
  return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF && c != 0x2028 && c != 0x2029) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool IsBlankOrBreak(char32_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0 || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

// Which styles can hold a (non-empty, valid UTF-8) text without changing it.
struct Analysis {
  bool plainAllowed = true;
  bool singleAllowed = true;
  bool blockAllowed = true;
};

// Characters that cannot start a plain text.
constexpr std::string_view kIndicators = "#,[]{}&*!|>'\"%@`";

Analysis Analyze(std::string_view s) {
  bool indicators = s.starts_with("---") || s.starts_with("...");
  bool leadingSpace = false, leadingBreak = false, trailingSpace = false, trailingBreak = false;
  bool breakSpace = false, spaceBreak = false, tabs = false, special = false, lineBreaks = false;
  bool previousSpace = false, previousBreak = false, precededByBlank = true;
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    const char32_t c = DecodeUtf8(s, i);
    const bool last = i == s.size();
    const bool followedByBlank = last || s[i] == ' ' || s[i] == '\t';
    if (at == 0) {
      if (c < 0x80 && kIndicators.find(static_cast<char>(c)) != std::string_view::npos) {
        indicators = true;
      } else if (c == '?' || c == ':' || c == '-') {
        indicators = indicators || followedByBlank;
      }
    } else if ((c == ':' && followedByBlank) || (c == '#' && precededByBlank)) {
      indicators = true;
    }
    if (c == '\t') {
      tabs = true;
    } else if (c != '\n' && !IsPrintable(c)) {
      special = true;
    }
    if (c == ' ') {
      leadingSpace = leadingSpace || at == 0;
      trailingSpace = trailingSpace || last;
      breakSpace = breakSpace || previousBreak;
      previousSpace = true;
      previousBreak = false;
    } else if (c == '\n') {
      lineBreaks = true;
      leadingBreak = leadingBreak || at == 0;
      trailingBreak = trailingBreak || last;
      spaceBreak = spaceBreak || previousSpace;
      previousSpace = false;
      previousBreak = true;
    } else {
      previousSpace = previousBreak = false;
    }
    precededByBlank = IsBlankOrBreak(c);
  }
  Analysis a;
  a.plainAllowed = !(leadingSpace || leadingBreak || trailingSpace || trailingBreak || breakSpace ||
                     spaceBreak || tabs || special || lineBreaks || indicators);
  a.singleAllowed = !(breakSpace || spaceBreak || tabs || special || lineBreaks);
  a.blockAllowed = !(trailingSpace || spaceBreak || special);
  return a;
}

// Printable ASCII without blanks, not starting with an indicator or a document marker and not
// ending in ':': every style can hold it, which is what Analyze finds for it, in one quick pass.
// Names, rules and URLs of the Traefik file are such texts.
bool IsSimpleText(std::string_view s) {
  if (s.empty() || s.starts_with("...") || s.back() == ':') return false;
  const char first = s.front();
  if (kIndicators.find(first) != std::string_view::npos || first == '?' || first == ':' ||
      first == '-') {
    return false;
  }
  return std::ranges::all_of(s, [](char c) { return c > 0x20 && c < 0x7F; });
}

enum class Style { kPlain, kSingle, kDouble, kLiteral };

// `simple`: IsSimpleText(node.text).
Style ChooseStyle(const YamlNode& node, bool isKey, bool simple) {
  const std::string_view s = node.text;
  const bool typeSafe = node.plain ? ResolvePlain(s) == YamlKind::kText : !ReadsAsOtherType(s);
  if (simple) return typeSafe ? Style::kPlain : Style::kDouble;
  if (s.empty()) return Style::kDouble;
  const Analysis a = Analyze(s);
  // A key stays on its line, so a line feed in it is escaped.
  if (s.find('\n') != std::string_view::npos && !isKey) {
    return a.blockAllowed ? Style::kLiteral : Style::kDouble;
  }
  if (!typeSafe) return Style::kDouble;
  if (a.plainAllowed) return Style::kPlain;
  if (a.singleAllowed) return Style::kSingle;
  return Style::kDouble;
}

// Escapes with a letter; U+0085 goes as \x85, as some readers decode \N to a bare byte.
using Escape = std::pair<char32_t, std::string_view>;
constexpr Escape kShortEscapes[] = {{'"', "\\\""},  {'\\', "\\\\"}, {0x00, "\\0"}, {0x07, "\\a"},
                                    {0x08, "\\b"},  {0x09, "\\t"},  {0x0A, "\\n"}, {0x0B, "\\v"},
                                    {0x0C, "\\f"},  {0x0D, "\\r"},  {0x1B, "\\e"}, {0x2028, "\\L"},
                                    {0x2029, "\\P"}};

void AppendDoubleQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    const char32_t c = DecodeUtf8(s, i);
    const Escape* escape = std::ranges::find(kShortEscapes, c, &Escape::first);
    if (escape != std::end(kShortEscapes)) {
      out += escape->second;
      continue;
    }
    if (IsPrintable(c)) {
      out.append(s.substr(at, i - at));
    } else if (c <= 0xFF) {
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<uint32_t>(c));
    } else if (c <= 0xFFFF) {
      fmt::format_to(std::back_inserter(out), "\\u{:04X}", static_cast<uint32_t>(c));
    } else {
      fmt::format_to(std::back_inserter(out), "\\U{:08X}", static_cast<uint32_t>(c));
    }
  }
  out += '"';
}

void AppendSingleQuoted(std::string& out, std::string_view s) {
  out += '\'';
  for (const char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

// Where the lines of a literal block go: `indent` blanks in, which is `indicator` more than the
// node that holds the block.
struct Block {
  int indent = 0;
  int indicator = 0;
};

class Writer {
 public:
  void Reserve(size_t size) { out_.reserve(size); }

  Result<std::string> Document(const YamlNode& root) {
    if (root.kind == YamlKind::kMapping && !root.entries.empty()) {
      TRY(Mapping(root, 0, false));
    } else if (root.kind == YamlKind::kSequence && !root.items.empty()) {
      TRY(Sequence(root, 0, false));
    } else if (IsEmpty(root)) {
      TRY(Inline(root, {}));
      out_ += '\n';
    } else {
      // A scalar document: one line, so a line feed goes into double quotes.
      TRY(Scalar(root, Place::kKey));
      out_ += '\n';
    }
    return std::move(out_);
  }

  std::optional<std::string> InlineScalar(const YamlNode& node, bool key) {
    if (node.IsCollection() || (key && node.text.size() > kMaxSimpleKey)) return std::nullopt;
    if (!Scalar(node, key ? Place::kKey : Place::kValue)) return std::nullopt;
    if (out_.find('\n') != std::string::npos) return std::nullopt;
    return std::move(out_);
  }

 private:
  // Where a scalar stands: as a key or a document on its own (one line), or as a value that may
  // be a literal block.
  enum class Place { kKey, kValue };

  base::Status Scalar(const YamlNode& node, Place place, Block block = {}) {
    switch (node.kind) {
      case YamlKind::kNull:
        out_ += "null";
        return {};
      case YamlKind::kBool:
      case YamlKind::kNumber:
        if (ResolvePlain(node.text) != node.kind) {
          return Fail(fmt::format("yaml: {} does not read as a {}", base::JsonString(node.text),
                                  node.kind == YamlKind::kBool ? "boolean" : "number"));
        }
        out_ += node.text;
        return {};
      case YamlKind::kText:
        break;
      default:
        return Fail("yaml: a collection cannot be written as a scalar");
    }
    const bool simple = IsSimpleText(node.text);
    if (!simple && !IsValidUtf8(node.text)) return Fail("yaml: a text is not valid UTF-8");
    switch (ChooseStyle(node, place == Place::kKey, simple)) {
      case Style::kPlain:
        out_ += node.text;
        break;
      case Style::kSingle:
        AppendSingleQuoted(out_, node.text);
        break;
      case Style::kDouble:
        AppendDoubleQuoted(out_, node.text);
        break;
      case Style::kLiteral:
        Literal(node.text, block);
        break;
    }
    return {};
  }

  // "|" with an indentation indicator when the text starts with a blank or a line break, and a
  // chomping indicator that keeps the final line breaks exactly; then the lines, empty lines left
  // empty. Ends at the start of a line, unlike the other styles.
  void Literal(std::string_view s, Block block) {
    out_ += '|';
    if (s.front() == ' ' || s.front() == '\n') out_ += std::to_string(block.indicator);
    if (s.back() != '\n') {
      out_ += '-';
    } else if (s.size() == 1 || s[s.size() - 2] == '\n') {
      out_ += '+';
    }
    out_ += '\n';
    for (size_t start = 0; start < s.size();) {
      const size_t end = std::min(s.find('\n', start), s.size());
      if (end > start) {
        out_.append(block.indent, ' ');
        out_.append(s.substr(start, end - start));
      }
      out_ += '\n';
      start = end + 1;
    }
  }

  // Ends the line of a scalar value (a literal block has ended it already).
  void EndScalarLine() {
    if (out_.back() != '\n') out_ += '\n';
  }

  // The entries of a mapping at `indent`; with `continued` the first key goes on the current line
  // (after "- " or an explicit key's ":").
  base::Status Mapping(const YamlNode& node, int indent, bool continued) {
    for (const YamlEntry& entry : node.entries) {
      if (!continued) out_.append(indent, ' ');
      continued = false;
      TRY(Entry(entry, indent));
    }
    return {};
  }

  base::Status Entry(const YamlEntry& entry, int indent) {
    if (entry.key.IsCollection()) return Fail("yaml: a mapping key must be a scalar");
    const bool explicitKey = entry.key.text.size() > kMaxSimpleKey;
    if (explicitKey) out_ += "? ";
    TRY(Scalar(entry.key, Place::kKey));
    if (explicitKey) {
      out_ += '\n';
      out_.append(indent, ' ');
    }
    out_ += ':';
    return Value(entry.value, indent, explicitKey);
  }

  // The value of a key at `indent`, after its ":". A nested collection goes on the next lines,
  // or, after an explicit key's ":", starts on the same line at the nested indentation.
  base::Status Value(const YamlNode& value, int indent, bool afterExplicitKey) {
    const int nested = indent + kIndent;
    if (value.IsScalar() || IsEmpty(value)) {
      out_ += ' ';
      TRY(Inline(value, {nested, kIndent}));
      EndScalarLine();
      return {};
    }
    if (afterExplicitKey) {
      out_.append(kIndent - 1, ' ');
    } else {
      out_ += '\n';
    }
    return value.kind == YamlKind::kMapping ? Mapping(value, nested, afterExplicitKey)
                                            : Sequence(value, nested, afterExplicitKey);
  }

  base::Status Sequence(const YamlNode& node, int indent, bool continued) {
    for (const YamlNode& item : node.items) {
      if (!continued) out_.append(indent, ' ');
      continued = false;
      out_ += "- ";
      const int nested = indent + 2;
      if (item.IsScalar() || IsEmpty(item)) {
        TRY(Inline(item, {nested, 2}));
        EndScalarLine();
      } else if (item.kind == YamlKind::kMapping) {
        TRY(Mapping(item, nested, true));
      } else {
        TRY(Sequence(item, nested, true));
      }
    }
    return {};
  }

  static bool IsEmpty(const YamlNode& node) {
    return (node.kind == YamlKind::kMapping && node.entries.empty()) ||
           (node.kind == YamlKind::kSequence && node.items.empty());
  }

  // A scalar or an empty collection on the current line.
  base::Status Inline(const YamlNode& node, Block block) {
    if (node.kind == YamlKind::kMapping) {
      out_ += "{}";
      return {};
    }
    if (node.kind == YamlKind::kSequence) {
      out_ += "[]";
      return {};
    }
    return Scalar(node, Place::kValue, block);
  }

  static constexpr int kIndent = 4;
  static constexpr size_t kMaxSimpleKey = 128;
  std::string out_;
};

}  // namespace

YamlKind ResolvePlain(std::string_view s) {
  if (OneOf(s, kNullWords)) return YamlKind::kNull;
  if (OneOf(s, kBoolWords)) return YamlKind::kBool;
  if (OneOf(s, kSpecialFloats)) return YamlKind::kNumber;
  if (s.front() == '.') return IsFloatSyntax(s) ? YamlKind::kNumber : YamlKind::kText;
  if (s.front() == '+' || s.front() == '-' || IsDecimal(s.front())) {
    // Underscores separate digits anywhere in a number that starts with a sign or a digit.
    std::string digits(s);
    std::erase(digits, '_');
    if (IsIntSyntax(digits) || IsFloatSyntax(digits)) return YamlKind::kNumber;
  }
  return YamlKind::kText;
}

std::optional<std::string> WriteInlineScalar(const YamlNode& node, bool key) {
  return Writer().InlineScalar(node, key);
}

bool WritesPlainAsIs(std::string_view text) {
  return IsSimpleText(text) && ResolvePlain(text) == YamlKind::kText;
}

Result<std::string> WriteYaml(const YamlNode& root, size_t expectedSize) {
  Writer writer;
  writer.Reserve(expectedSize + expectedSize / 16);
  return writer.Document(root);
}

}  // namespace tunnelsmith::yaml
