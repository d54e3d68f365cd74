#include "internal/yaml/yaml_reader.h"

#include <fmt/format.h>
#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/json_text.h"
#include "internal/base/utf8.h"
#include "internal/yaml/yaml_layout_reader.h"

namespace tunnelsmith::yaml {

using base::DecodeUtf8;
using base::IsValidUtf8;
using base::kInvalidUtf8;

using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
// A few aliases of aliases describe an exponentially large tree.
constexpr size_t kMaxNodes = 1'000'000;

// "line L, column C: " for a position yaml-cpp knows, 1-based.
std::string Where(const YAML::Mark& mark) {
  if (mark.line < 0) return "";
  return fmt::format("line {}, column {}: ", mark.line + 1, mark.column + 1);
}

std::string Where(const YamlNode& node) {
  if (node.line == 0) return "";
  return fmt::format("line {}, column {}: ", node.line, node.column);
}

// Tags as written: !!int for the core schema, others as they are.
std::string ShortTag(const std::string& tag) {
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + tag.substr(kCoreTagPrefix.size());
  return tag;
}

// Whether `tag` is the core schema's tag `name` (!!str ...).
bool IsCoreTag(const std::string& tag, std::string_view name) {
  return tag.size() == kCoreTagPrefix.size() + name.size() && tag.starts_with(kCoreTagPrefix) &&
         tag.ends_with(name);
}

// Thrown from inside the parser's callbacks, caught in ReadYaml.
struct ReadError {
  std::string message;
};

// Fails the reading with "yaml: <where><what>".
[[noreturn]] void Refuse(std::string_view where, std::string_view what) {
  throw ReadError{fmt::format("yaml: {}{}", where, what)};
}

// Builds the tree from the parser's events. Anchored nodes are kept with their size, so that an
// alias is counted before it is copied.
class TreeBuilder : public YAML::EventHandler {
 public:
  YamlNode TakeRoot() { return root_ ? std::move(*root_) : YamlNode::Null(); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const size_t before = count_;
    YamlNode node = Start(mark);
    Add(std::move(node), anchor, before);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto it = anchors_.find(anchor);
    if (it == anchors_.end()) Refuse(Where(mark), "an alias refers to a node that contains it");
    const auto& [node, size] = it->second;
    Count(mark, size);
    YamlNode copy = node;
    copy.line = mark.line + 1;
    copy.column = mark.column + 1;
    Add(std::move(copy), 0, 0);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    const size_t before = count_;
    YamlNode node = Start(mark);
    if (!IsValidUtf8(value)) Refuse(Where(mark), "invalid UTF-8");
    const YamlKind resolved = ResolvePlain(value);
    // "?" marks a plain scalar, "!" a quoted or block one.
    if (tag == "?") {
      node.kind = resolved;
      node.plain = resolved == YamlKind::kText;
    } else if (tag == "!" || IsCoreTag(tag, "str")) {
      node.kind = YamlKind::kText;
    } else if (IsCoreTag(tag, "int") || IsCoreTag(tag, "float") || IsCoreTag(tag, "bool") ||
               IsCoreTag(tag, "null")) {
      const YamlKind wanted = IsCoreTag(tag, "bool")   ? YamlKind::kBool
                              : IsCoreTag(tag, "null") ? YamlKind::kNull
                                                       : YamlKind::kNumber;
      if (resolved != wanted) {
        Refuse(Where(mark),
               fmt::format("cannot decode {} {}", ShortTag(tag), base::JsonString(value)));
      }
      node.kind = wanted;
    } else {
      Refuse(Where(mark), "unsupported tag " + ShortTag(tag));
    }
    if (node.kind != YamlKind::kNull) node.text = value;
    Add(std::move(node), anchor, before);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, tag, "seq", YamlKind::kSequence, anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, tag, "map", YamlKind::kMapping, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  // A collection being read: its node, the key waiting for its value, the keys seen so far
  // (by text, null apart) with their lines.
  struct Collection {
    YamlNode node;
    YAML::anchor_t anchor = 0;
    size_t countBefore = 0;
    std::optional<YamlNode> key;
    std::unordered_map<std::string, int> keys;
    std::optional<int> nullKeyLine;
  };

  void Count(const YAML::Mark& mark, size_t nodes) {
    count_ += nodes;
    if (count_ > kMaxNodes) {
      Refuse(Where(mark), fmt::format("the document expands to more than {} nodes", kMaxNodes));
    }
  }

  // A new node at `mark`.
  YamlNode Start(const YAML::Mark& mark) {
    Count(mark, 1);
    YamlNode node;
    if (mark.line >= 0) {
      node.line = mark.line + 1;
      node.column = mark.column + 1;
    }
    return node;
  }

  void Open(const YAML::Mark& mark, const std::string& tag, std::string_view coreTag, YamlKind kind,
            YAML::anchor_t anchor) {
    // "?" and "!" are the untagged forms.
    if (tag != "?" && tag != "!" && !tag.empty() && !IsCoreTag(tag, coreTag)) {
      Refuse(Where(mark), "unsupported tag " + ShortTag(tag));
    }
    const size_t before = count_;
    YamlNode node = Start(mark);
    node.kind = kind;
    open_.push_back({std::move(node), anchor, before, std::nullopt, {}, std::nullopt});
  }

  void Close() {
    Collection done = std::move(open_.back());
    open_.pop_back();
    Add(std::move(done.node), done.anchor, done.countBefore);
  }

  // Places a finished node: as the document, an item, a key or a value. `countBefore` is the
  // count before the node began, which makes its size for an anchor.
  void Add(YamlNode node, YAML::anchor_t anchor, size_t countBefore) {
    if (anchor != 0) anchors_.insert_or_assign(anchor, std::pair{node, count_ - countBefore});
    if (open_.empty()) {
      if (!root_) root_ = std::move(node);
      return;
    }
    Collection& parent = open_.back();
    if (parent.node.kind == YamlKind::kSequence) {
      parent.node.items.push_back(std::move(node));
    } else if (parent.key) {
      parent.node.entries.push_back({std::move(*parent.key), std::move(node)});
      parent.key.reset();
    } else {
      AddKey(parent, std::move(node));
    }
  }

  void AddKey(Collection& mapping, YamlNode key) {
    const std::string where = Where(key);
    if (key.IsCollection()) Refuse(where, "mapping keys must be scalars");
    // The null key is kept apart: any text, "\0" too, is a different key.
    if (key.kind == YamlKind::kNull) {
      if (mapping.nullKeyLine) {
        Refuse(where,
               fmt::format("mapping key null already defined at line {}", *mapping.nullKeyLine));
      }
      mapping.nullKeyLine = key.line;
    } else if (const auto [it, fresh] = mapping.keys.emplace(key.text, key.line); !fresh) {
      Refuse(where, fmt::format("mapping key {} already defined at line {}",
                                base::JsonString(key.text), it->second));
    }
    mapping.key = std::move(key);
  }

  std::vector<Collection> open_;
  std::optional<YamlNode> root_;
  std::unordered_map<YAML::anchor_t, std::pair<YamlNode, size_t>> anchors_;
  size_t count_ = 0;
};

// Notes whether a document holds anything but null: an empty document after the first loses
// nothing when only the first is written back.
class ContentSeen : public YAML::EventHandler {
 public:
  bool seen = false;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { seen = true; }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {
    seen = true;
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    seen = true;
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    seen = true;
  }
  void OnMapEnd() override {}
};

}  // namespace

Result<YamlDocuments> ReadYamlDocuments(std::string_view text) {
  // Most Traefik files are in the layout the writer produces, which a plain line reader takes in
  // a fraction of the general parser's time and with the same result.
  if (std::optional<YamlNode> tree = ReadYamlLayout(text)) {
    return YamlDocuments{.first = std::move(*tree), .more = false};
  }
  return ReadYamlDocumentsGeneral(text);
}

Result<YamlDocuments> ReadYamlDocumentsGeneral(std::string_view text) {
  std::istringstream in{std::string(text)};
  YamlDocuments documents;
  try {
    YAML::Parser parser(in);
    TreeBuilder builder;
    parser.HandleNextDocument(builder);
    documents.first = builder.TakeRoot();
    // Every further document takes at least one character of the text. The parser stops
    // advancing on some inputs (a stray "," at the top level) and would hand out empty
    // documents forever; more documents than characters means it is stuck, and the text is
    // not readable YAML at all.
    size_t budget = text.size() + 1;
    try {
      for (ContentSeen next; parser.HandleNextDocument(next);) {
        if (next.seen) {
          documents.more = true;
          break;
        }
        if (budget-- == 0) return Fail("yaml: the parser makes no progress on this text");
      }
    } catch (const YAML::Exception&) {
      documents.more = true;  // something follows that is not even YAML
    }
    return documents;
  } catch (const ReadError& e) {
    return Fail(e.message);
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("yaml: {}{}", Where(e.mark), e.msg));
  } catch (const std::exception& e) {
    return Fail(fmt::format("yaml: {}", e.what()));
  }
}

Result<YamlNode> ReadYaml(std::string_view text) {
  Result<YamlDocuments> documents = ReadYamlDocuments(text);
  if (!documents) return Fail(std::move(documents).error());
  return std::move(documents->first);
}

}  // namespace tunnelsmith::yaml
