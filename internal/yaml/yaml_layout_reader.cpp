#include "internal/yaml/yaml_layout_reader.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tunnelsmith::yaml {
namespace {

// As many nodes as the general reader builds before it refuses a document.
constexpr size_t kMaxLayoutNodes = 1'000'000;
// Longer keys are written in the explicit "? key" form, which is left to the general parser.
constexpr size_t kMaxKey = 128;
// Deeper nesting is left to the general parser, which keeps this reader's recursion short.
constexpr size_t kMaxDepth = 64;

// The first character of a plain scalar: letters, digits and a few characters that are no
// indicator and start no number, null or document marker.
bool StartsPlain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '/' || c == '(';
}

// The other characters of a plain scalar: printable ASCII but '#', which may start a comment.
bool ContinuesPlain(char c) { return c >= 0x20 && c <= 0x7E && c != '#'; }

// Reads line by line. Every rule gives up (returns false) rather than guess: the general parser
// then reads the text.
class LayoutReader {
 public:
  explicit LayoutReader(std::string_view text) : s_(text) {}

  std::optional<YamlNode> Read() {
    if (!Seek(0) || eof_ || indent_ != 0) return std::nullopt;
    YamlNode root;
    if (!Mapping(0, lineStart_, root) || !eof_) return std::nullopt;
    return root;
  }

 private:
  bool AtEnd(size_t p) const { return p == s_.size() || s_[p] == '\n'; }

  size_t EndOfLine(size_t p) const {
    const void* feed = std::memchr(s_.data() + p, '\n', s_.size() - p);
    return feed == nullptr ? s_.size() : static_cast<const char*>(feed) - s_.data();
  }

  // Moves to the first line with content from `p`, the start of a line, past empty lines; sets
  // eof_ at the end of the text. A line of blanks only gives up.
  bool Seek(size_t p) {
    for (; p < s_.size() && s_[p] == '\n'; ++p) ++line_;
    if (p == s_.size()) {
      eof_ = true;
      return true;
    }
    size_t q = p;
    while (q < s_.size() && s_[q] == ' ') ++q;
    if (AtEnd(q)) return false;
    lineStart_ = p;
    indent_ = q - p;
    return true;
  }

  // Moves past the line that ends at `end` (its line feed, or the end of the text).
  bool NextLine(size_t end) {
    if (end == s_.size()) {
      eof_ = true;
      return true;
    }
    ++line_;
    return Seek(end + 1);
  }

  // Gives `node` the position of s_[p] on the current line and counts it.
  bool Place(YamlNode& node, size_t p) {
    node.line = line_ + 1;
    node.column = static_cast<int>(p - lineStart_) + 1;
    return ++nodes_ <= kMaxLayoutNodes;
  }

  // The plain scalar s_[p, end).
  bool Plain(size_t p, size_t end, YamlNode& node) {
    if (end == p || !StartsPlain(s_[p]) || s_[end - 1] == ' ') return false;
    for (size_t q = p + 1; q < end; ++q) {
      const char c = s_[q];
      if (!ContinuesPlain(c) || (c == ':' && (q + 1 == end || s_[q + 1] == ' '))) return false;
    }
    const std::string_view value = s_.substr(p, end - p);
    node.kind = ResolvePlain(value);
    node.plain = node.kind == YamlKind::kText;
    if (node.kind != YamlKind::kNull) node.text = value;
    return Place(node, p);
  }

  // The quoted scalar whose opening quote is s_[p], on one line; `end` is set past its closing
  // quote. Single quotes double a quote; double quotes hold no escape.
  bool Quoted(size_t p, YamlNode& node, size_t& end) {
    const char quote = s_[p];
    std::string value;
    size_t q = p + 1;
    for (;; ++q) {
      if (AtEnd(q)) return false;
      const char c = s_[q];
      if (c < 0x20 || c > 0x7E || (quote == '"' && c == '\\')) return false;
      if (c == quote) {
        if (quote == '"' || q + 1 == s_.size() || s_[q + 1] != '\'') break;
        ++q;
      }
      value += c;
    }
    end = q + 1;
    node.kind = YamlKind::kText;
    node.text = std::move(value);
    return Place(node, p);
  }

  // A key at s_[p], then ':' and a blank or the end of the line; `next` is set past the ':'.
  bool Key(size_t p, YamlNode& key, size_t& next) {
    size_t colon = p;
    if (s_[p] == '"' || s_[p] == '\'') {
      if (!Quoted(p, key, colon) || colon == s_.size() || s_[colon] != ':') return false;
    } else {
      while (!AtEnd(colon) && s_[colon] != ':') ++colon;
      if (AtEnd(colon) || !Plain(p, colon, key)) return false;
    }
    if (colon - p > kMaxKey || key.kind == YamlKind::kNull) return false;
    if (!AtEnd(colon + 1) && s_[colon + 1] != ' ') return false;
    next = colon + 1;
    return true;
  }

  // Whether the line from s_[p] holds a key: a ':' followed by a blank or the end of the line.
  bool HasKey(size_t p) const {
    for (; !AtEnd(p); ++p) {
      if (s_[p] == ':' && (AtEnd(p + 1) || s_[p + 1] == ' ')) return true;
    }
    return false;
  }

  // A scalar, {} or [] from s_[p] (after blanks) to the end of the line; `end` is set there.
  bool Inline(size_t p, YamlNode& node, size_t& end) {
    while (!AtEnd(p) && s_[p] == ' ') ++p;
    if (AtEnd(p)) return false;
    const char c = s_[p];
    if (c == '{' || c == '[') {
      end = p + 2;
      if (end > s_.size() || s_[p + 1] != (c == '{' ? '}' : ']') || !AtEnd(end)) return false;
      node.kind = c == '{' ? YamlKind::kMapping : YamlKind::kSequence;
      return Place(node, p);
    }
    if (c == '"' || c == '\'') return Quoted(p, node, end) && AtEnd(end);
    end = EndOfLine(p);
    return Plain(p, end, node);
  }

  // The mapping whose keys stand at column `column`, the first one at s_[p] on the current line
  // (after "- " for an item). Ends on the first line less indented, or at the end of the text.
  bool Mapping(size_t column, size_t p, YamlNode& node) {
    node.kind = YamlKind::kMapping;
    if (depth_ == kMaxDepth || !Place(node, p)) return false;
    // Entries gather in a list kept for this depth, then move to a vector of their exact size:
    // a vector grown one entry at a time would move a 20,000-entry mapping many times over.
    Scratch<YamlEntry> scratch(entryLists_, depth_);
    std::vector<YamlEntry>& entries = scratch.list;
    for (;;) {
      // Read in place: the nested collections below use the lists of the depths below.
      YamlEntry& entry = entries.emplace_back();
      size_t next = 0;
      if (!Key(p, entry.key, next)) return false;
      if (AtEnd(next)) {
        // A mapping or a sequence on the next lines, further in.
        if (!NextLine(next) || eof_ || indent_ <= column) return false;
        const size_t nested = indent_;
        const bool items = s_[lineStart_ + nested] == '-';
        if (!(items ? Sequence(nested, entry.value)
                    : Mapping(nested, lineStart_ + nested, entry.value))) {
          return false;
        }
      } else {
        size_t end = 0;
        if (!Inline(next + 1, entry.value, end) || !NextLine(end)) return false;
      }
      if (eof_ || indent_ < column) break;
      if (indent_ > column) return false;
      p = lineStart_ + column;
    }
    if (!Unique(entries)) return false;
    node.entries.assign(std::make_move_iterator(entries.begin()),
                        std::make_move_iterator(entries.end()));
    return true;
  }

  // The sequence whose dashes stand at column `column` of the current line and the next ones.
  bool Sequence(size_t column, YamlNode& node) {
    node.kind = YamlKind::kSequence;
    if (depth_ == kMaxDepth || !Place(node, lineStart_ + column)) return false;
    Scratch<YamlNode> scratch(itemLists_, depth_);
    std::vector<YamlNode>& items = scratch.list;
    for (;;) {
      const size_t dash = lineStart_ + column;
      if (s_[dash] != '-' || dash + 1 == s_.size() || s_[dash + 1] != ' ') return false;
      size_t p = dash + 2;
      while (!AtEnd(p) && s_[p] == ' ') ++p;
      if (AtEnd(p) || s_[p] == '-') return false;
      YamlNode& item = items.emplace_back();
      if (HasKey(p)) {
        if (!Mapping(p - lineStart_, p, item)) return false;
      } else {
        size_t end = 0;
        if (!Inline(p, item, end) || !NextLine(end)) return false;
      }
      if (eof_ || indent_ < column) break;
      if (indent_ > column) return false;
    }
    node.items.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    return true;
  }

  // Whether no two keys have the same text (the general reader refuses that with its message).
  static bool Unique(const std::vector<YamlEntry>& entries) {
    constexpr size_t kFew = 8;
    if (entries.size() <= kFew) {
      for (size_t i = 0; i < entries.size(); ++i) {
        for (size_t j = i + 1; j < entries.size(); ++j) {
          if (entries[i].key.text == entries[j].key.text) return false;
        }
      }
      return true;
    }
    // A hash table of entry indexes, open addressing at most half full: one allocation for the
    // whole mapping, where sorting the keys of a 20,000-entry mapping took longer than reading it.
    constexpr uint32_t kEmpty = UINT32_MAX;
    size_t slots = 16;
    while (slots < 2 * entries.size()) slots *= 2;
    std::vector<uint32_t> table(slots, kEmpty);
    const std::hash<std::string_view> hash;
    for (uint32_t i = 0; i < entries.size(); ++i) {
      const std::string_view key = entries[i].key.text;
      size_t slot = hash(key) & (slots - 1);
      for (; table[slot] != kEmpty; slot = (slot + 1) & (slots - 1)) {
        if (entries[table[slot]].key.text == key) return false;
      }
      table[slot] = i;
    }
    return true;
  }

  // The list of one depth of nesting, emptied and lent out while a collection at that depth is
  // read, so that its memory serves every collection at that depth.
  template <typename T>
  class Scratch {
   public:
    Scratch(std::vector<std::vector<T>>& lists, size_t& depth) : lists_(lists), depth_(depth) {
      if (lists_.size() <= depth_) lists_.resize(depth_ + 1);
      list = std::move(lists_[depth_]);
      list.clear();
      ++depth_;
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
      --depth_;
      list.clear();
      lists_[depth_] = std::move(list);
    }
    std::vector<T> list;

   private:
    std::vector<std::vector<T>>& lists_;
    size_t& depth_;
  };

  std::string_view s_;
  std::vector<std::vector<YamlEntry>> entryLists_;
  std::vector<std::vector<YamlNode>> itemLists_;
  size_t depth_ = 0;      // collections being read
  size_t lineStart_ = 0;  // the current line
  size_t indent_ = 0;     // its blanks
  int line_ = 0;          // its number, from 0
  bool eof_ = false;      // no line left
  size_t nodes_ = 0;
};

}  // namespace

std::optional<YamlNode> ReadYamlLayout(std::string_view text) { return LayoutReader(text).Read(); }

}  // namespace tunnelsmith::yaml
