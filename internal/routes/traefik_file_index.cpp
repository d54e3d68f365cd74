#include "internal/routes/traefik_file_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "internal/routes/access_options.h"
#include "internal/yaml/natural_order.h"
#include "internal/yaml/yaml_reader.h"

namespace tunnelsmith::routes {

using base::Fail;
using base::Result;
using yaml::NaturalLess;
using yaml::YamlEntry;
using yaml::YamlKind;
using yaml::YamlNode;

namespace {

// The text a scalar token of the file reads as, when the writer writes that text as exactly this
// token; `storage` holds it when it differs from the token's bytes.
std::optional<std::string_view> ReadToken(std::string_view token, bool key, std::string& storage) {
  // A longer key is written in the explicit form.
  if (token.empty() || (key && token.size() > 128)) return std::nullopt;
  const char quote = token.front();
  if (quote != '"' && quote != '\'') {
    if (yaml::WritesPlainAsIs(token)) return token;
    if (yaml::ResolvePlain(token) != YamlKind::kText) return std::nullopt;
    YamlNode node = YamlNode::Text(std::string(token));
    node.plain = true;
    const std::optional<std::string> written = yaml::WriteInlineScalar(node, key);
    if (!written || *written != token) return std::nullopt;
    return token;
  }
  if (token.size() < 2 || token.back() != quote) return std::nullopt;
  const std::string_view inner = token.substr(1, token.size() - 2);
  std::string_view text = inner;
  if (quote == '"') {
    if (inner.find_first_of("\\\"") != std::string_view::npos) return std::nullopt;
  } else if (inner.find('\'') != std::string_view::npos) {
    storage.clear();
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\'') {
        if (i + 1 == inner.size() || inner[i + 1] != '\'') return std::nullopt;
        ++i;
      }
      storage += inner[i];
    }
    text = storage;
  }
  const std::optional<std::string> written =
      yaml::WriteInlineScalar(YamlNode::Text(std::string(text)), key);
  if (!written || *written != token) return std::nullopt;
  return text;
}

// The text of a token ReadToken accepted.
std::string TokenText(std::string_view token) {
  if (token.empty() || (token.front() != '"' && token.front() != '\'')) return std::string(token);
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (token.front() == '"') return std::string(inner);
  std::string text;
  for (size_t i = 0; i < inner.size(); ++i) {
    text += inner[i];
    if (inner[i] == '\'') ++i;
  }
  return text;
}

// A line "<indent blanks>key:" or "<indent blanks>key: value": the key's token and what follows
// the colon ("" or " value").
bool SplitKeyLine(std::string_view line, size_t indent, std::string_view& key,
                  std::string_view& rest) {
  if (line.size() <= indent || line[indent] == ' ') return false;
  for (size_t i = 0; i < indent; ++i) {
    if (line[i] != ' ') return false;
  }
  size_t end = 0;  // one past the key's token
  const char first = line[indent];
  if (first == '"') {
    const size_t close = line.find('"', indent + 1);
    if (close == std::string_view::npos) return false;
    end = close + 1;
  } else if (first == '\'') {
    size_t i = indent + 1;
    while (i < line.size()) {
      if (line[i] == '\'') {
        if (i + 1 < line.size() && line[i + 1] == '\'') {
          i += 2;
          continue;
        }
        break;
      }
      ++i;
    }
    if (i == line.size()) return false;
    end = i + 1;
  } else {
    size_t i = indent;
    while (true) {
      i = line.find(':', i);
      if (i == std::string_view::npos) return false;
      if (i + 1 == line.size() || line[i + 1] == ' ') break;
      ++i;
    }
    end = i;
  }
  if (end >= line.size() || line[end] != ':') return false;
  key = line.substr(indent, end - indent);
  rest = line.substr(end + 1);
  return rest.empty() || (rest.size() > 1 && rest[0] == ' ');
}

}  // namespace

const IndexedEntry* IndexedSection::Find(std::string_view name) const {
  const auto it = std::ranges::lower_bound(
      entries, name, [](std::string_view a, std::string_view b) { return NaturalLess(a, b); },
      &IndexedEntry::name);
  if (it == entries.end() || it->name != name) return nullptr;
  return &*it;
}

class IndexScanner {
 public:
  explicit IndexScanner(TraefikFileIndex& index) : index_(index), text_(index.text_) {}

  bool Run() {
    if (text_.empty() || text_.back() != '\n' ||
        text_.size() >= std::numeric_limits<uint32_t>::max()) {
      return false;
    }
    if (!Take("http:")) return false;
    if (!Section("routers", index_.routers, &IndexScanner::HTTPRouter) || !index_.routers.present)
      return false;
    if (!Section("services", index_.services, &IndexScanner::HTTPService) ||
        !index_.services.present) {
      return false;
    }
    if (!Middlewares()) return false;
    if (Take("tcp: {}")) {
      index_.tcp = true;
    } else if (Take("tcp:")) {
      index_.tcp = true;
      if (!Section("routers", index_.tcpRouters, &IndexScanner::TCPRouter) ||
          !Section("services", index_.tcpServices, &IndexScanner::TCPService)) {
        return false;
      }
      if (!index_.tcpRouters.present && !index_.tcpServices.present) return false;
    }
    return pos_ == text_.size();
  }

 private:
  using Body = bool (IndexScanner::*)();

  // The line at the position, without its line feed; false at the end.
  bool Peek(std::string_view& line) const {
    if (pos_ >= text_.size()) return false;
    const char* start = text_.data() + pos_;
    const void* feed = std::memchr(start, '\n', text_.size() - pos_);
    line = std::string_view(start, static_cast<const char*>(feed) - start);
    return true;
  }
  void Next(std::string_view line) { pos_ += line.size() + 1; }

  // Takes the line when it is exactly `want`.
  bool Take(std::string_view want) {
    std::string_view line;
    if (!Peek(line) || line != want) return false;
    Next(line);
    return true;
  }

  // Takes a line "<prefix><scalar>" whose scalar the writer writes so.
  bool TakeScalar(std::string_view prefix) {
    std::string_view line;
    if (!Peek(line) || !line.starts_with(prefix)) return false;
    if (!ReadToken(line.substr(prefix.size()), false, scratch_)) return false;
    Next(line);
    return true;
  }

  // One or more lines "<prefix><scalar>".
  bool TakeScalars(std::string_view prefix) {
    if (!TakeScalar(prefix)) return false;
    while (TakeScalar(prefix)) {
    }
    return true;
  }

  // A key line at `indent` that opens a block (nothing after the colon): its name.
  bool TakeBlockKey(size_t indent, std::string_view& name) {
    std::string_view line, key, rest;
    if (!Peek(line) || !SplitKeyLine(line, indent, key, rest) || !rest.empty()) return false;
    if (!Name(key, name)) return false;
    Next(line);
    return true;
  }

  bool Name(std::string_view key, std::string_view& name) {
    const std::optional<std::string_view> text = ReadToken(key, true, scratch_);
    if (!text) return false;
    name = *text;
    if (name.data() < text_.data() || name.data() >= text_.data() + text_.size()) {
      name = index_.names_.emplace_back(name);
    }
    return true;
  }

  // "    <key>: {}", or "    <key>:" and one or more entries of `body` in natural order.
  // Absent is no error: the section is then not present.
  bool Section(std::string_view key, IndexedSection& section, Body body) {
    std::string_view line;
    if (!Peek(line) || !line.starts_with("    ") || !line.substr(4).starts_with(key) ||
        line.size() < 4 + key.size() + 1 || line[4 + key.size()] != ':') {
      return true;
    }
    const std::string_view after = line.substr(4 + key.size() + 1);
    if (after == " {}") {
      section.present = true;
      Next(line);
      return true;
    }
    if (!after.empty()) return false;
    Next(line);
    section.present = true;
    while (Peek(line) && line.starts_with("        ") && line.size() > 8 && line[8] != ' ') {
      IndexedEntry entry;
      entry.begin = static_cast<uint32_t>(pos_);
      if (!TakeBlockKey(8, entry.name)) return false;
      if (!section.entries.empty() && !NaturalLess(section.entries.back().name, entry.name)) {
        return false;
      }
      if (!(this->*body)()) return false;
      entry.end = static_cast<uint32_t>(pos_);
      section.entries.push_back(entry);
    }
    return !section.entries.empty();
  }

  bool HTTPRouter() {
    if (!TakeScalar("            rule: ") || !TakeScalar("            service: ") ||
        !Take("            tls:") || !TakeScalar("                certResolver: ")) {
      return false;
    }
    if (Take("            middlewares:")) return TakeScalars("                - ");
    return true;
  }

  bool HTTPService() {
    return Take("            loadBalancer:") && Take("                servers:") &&
           TakeScalars("                    - url: ");
  }

  bool TCPRouter() {
    if (!Take("            entryPoints:") || !TakeScalars("                - ") ||
        !TakeScalar("            rule: ") || !TakeScalar("            service: ") ||
        !Take("            tls:")) {
      return false;
    }
    return Take("                passthrough: true") ||
           TakeScalar("                certResolver: ");
  }

  bool TCPService() {
    return Take("            loadBalancer:") && Take("                servers:") &&
           TakeScalars("                    - address: ");
  }

  // http.middlewares: its entries' names and lines here; the values are checked by writing
  // what the general reader makes of the section back.
  bool Middlewares() {
    std::string_view line;
    if (!Peek(line) || !line.starts_with("    middlewares:")) return true;
    IndexedSection& section = index_.middlewares;
    section.present = true;
    index_.middlewaresBegin = static_cast<uint32_t>(pos_);
    if (line == "    middlewares: {}") {
      Next(line);
      index_.middlewaresEnd = static_cast<uint32_t>(pos_);
      return true;
    }
    if (line != "    middlewares:") return false;
    Next(line);
    while (Peek(line) && line.starts_with("        ") && line.size() > 8 && line[8] != ' ') {
      IndexedEntry entry;
      entry.begin = static_cast<uint32_t>(pos_);
      std::string_view key, rest;
      if (!SplitKeyLine(line, 8, key, rest) || !Name(key, entry.name)) return false;
      Next(line);
      // The value's lines: deeper, or empty inside a literal block.
      while (Peek(line) && (line.empty() || line.starts_with("         "))) Next(line);
      entry.end = static_cast<uint32_t>(pos_);
      section.entries.push_back(entry);
    }
    if (section.entries.empty()) return false;
    index_.middlewaresEnd = static_cast<uint32_t>(pos_);
    std::string block = "http:\n";
    block.append(
        text_.substr(index_.middlewaresBegin, index_.middlewaresEnd - index_.middlewaresBegin));
    auto documents = yaml::ReadYamlDocuments(block);
    if (!documents || documents->more) return false;
    const YamlNode& root = documents->first;
    const YamlNode* http =
        root.kind == YamlKind::kMapping && root.entries.size() == 1 ? root.Find("http") : nullptr;
    const YamlNode* read =
        http != nullptr && http->kind == YamlKind::kMapping && http->entries.size() == 1
            ? http->Find("middlewares")
            : nullptr;
    if (read == nullptr || read->kind != YamlKind::kMapping ||
        read->entries.size() != section.entries.size()) {
      return false;
    }
    for (size_t i = 0; i < read->entries.size(); ++i) {
      const YamlNode& key = read->entries[i].key;
      if (key.kind != YamlKind::kText || key.text != section.entries[i].name) return false;
    }
    const Result<std::string> written = yaml::WriteYaml(root);
    return written && *written == block;
  }

  TraefikFileIndex& index_;
  std::string_view text_;
  size_t pos_ = 0;
  std::string scratch_;
};

std::unique_ptr<TraefikFileIndex> TraefikFileIndex::Scan(std::string_view text) {
  auto index = std::make_unique<TraefikFileIndex>();
  index->text_ = text;
  if (!IndexScanner(*index).Run()) return nullptr;
  return index;
}

std::unique_ptr<TraefikFileIndex> TraefikFileIndex::ScanOwned(std::string& text) {
  auto index = std::make_unique<TraefikFileIndex>();
  index->owned_.swap(text);
  index->text_ = index->owned_;
  if (IndexScanner(*index).Run()) return index;
  text.swap(index->owned_);
  return nullptr;
}

namespace {

// The lines of an entry after its key line, each as its blanks stripped.
template <typename Each>
void EachLine(std::string_view text, const IndexedEntry& entry, Each each) {
  size_t pos = text.find('\n', entry.begin) + 1;
  while (pos < entry.end) {
    const size_t feed = text.find('\n', pos);
    std::string_view line = text.substr(pos, feed - pos);
    line.remove_prefix(line.find_first_not_of(' '));
    each(line);
    pos = feed + 1;
  }
}

// The token after `key` on a line "key: token".
bool Field(std::string_view line, std::string_view key, std::string& out) {
  if (!line.starts_with(key) || line.size() < key.size() + 2 || line[key.size()] != ':' ||
      line[key.size() + 1] != ' ') {
    return false;
  }
  out = TokenText(line.substr(key.size() + 2));
  return true;
}

}  // namespace

IndexedRoute TraefikFileIndex::Router(const IndexedEntry& entry, bool tcp) const {
  IndexedRoute route;
  // Lines starting "- " are the entry points of a TCP router (before its rule) and the
  // middlewares of an HTTP router (after its tls).
  EachLine(text_, entry, [&](std::string_view line) {
    std::string value;
    if (line.starts_with("- ")) {
      (tcp ? route.entryPoints : route.middlewares).push_back(TokenText(line.substr(2)));
    } else if (Field(line, "rule", value)) {
      route.rule = std::move(value);
    } else if (Field(line, "service", value)) {
      route.service = std::move(value);
    } else if (Field(line, "certResolver", value)) {
      route.certResolver = std::move(value);
    } else if (line == "passthrough: true") {
      route.passthrough = true;
    }
  });
  return route;
}

IndexedRoute TraefikFileIndex::Service(const IndexedEntry& entry, bool tcp) const {
  IndexedRoute route;
  const std::string_view prefix = tcp ? "- address: " : "- url: ";
  EachLine(text_, entry, [&](std::string_view line) {
    if (line.starts_with(prefix)) route.urls.push_back(TokenText(line.substr(prefix.size())));
  });
  return route;
}

std::string_view TraefikFileIndex::Rule(const IndexedEntry& entry, bool tcp,
                                        std::string& scratch) const {
  constexpr std::string_view kRule = "            rule: ";
  size_t pos = text_.find('\n', entry.begin) + 1;
  // A TCP router's entry points come first.
  if (tcp) pos = text_.find(std::string("\n").append(kRule), pos - 1) + 1;
  const size_t feed = text_.find('\n', pos);
  const std::string_view token = text_.substr(pos + kRule.size(), feed - pos - kRule.size());
  if (token.front() != '"' && token.front() != '\'') return token;
  scratch = TokenText(token);
  return scratch;
}

// A YAML value as the paths of its scalars (FlatFields).
void FlattenYaml(const YamlNode& node, const std::string& path,
                 std::map<std::string, std::string>& out) {
  const auto below = [&](std::string_view key) {
    return path.empty() ? std::string(key) : path + "/" + std::string(key);
  };
  if (node.kind == YamlKind::kMapping) {
    for (const YamlEntry& e : node.entries) FlattenYaml(e.value, below(e.key.text), out);
  } else if (node.kind == YamlKind::kSequence) {
    for (size_t i = 0; i < node.items.size(); ++i)
      FlattenYaml(node.items[i], below(std::to_string(i)), out);
  } else if (node.IsScalar()) {
    out[path] = node.text;
  }
}

Result<std::vector<RouteEntry>> TraefikFileIndex::Entries() const {
  std::vector<RouteEntry> entries;
  entries.reserve(routers.entries.size() + tcpRouters.entries.size() + 1);
  // Routers and services are in natural order, so a name is found by a binary search; the
  // services without a router come after all routers, in their order.
  for (const IndexedEntry& router : routers.entries) {
    IndexedRoute read = Router(router, false);
    RouteEntry& entry = entries.emplace_back(RouteEntry{.Name = std::string(router.name)});
    entry.HasRouter = true;
    entry.Rule = std::move(read.rule);
    entry.Service = std::move(read.service);
    entry.CertResolver = std::move(read.certResolver);
    for (std::string& name : read.middlewares) {
      const std::optional<std::string> owner = OwnerOfMiddleware(name);
      if (owner && *owner == entry.Name) entry.Middlewares.push_back(std::move(name));
    }
  }
  const size_t routerCount = entries.size();
  const auto withRouter = [&](std::string_view name) -> RouteEntry* {
    const IndexedEntry* router = routers.Find(name);
    return router == nullptr ? nullptr : &entries[router - routers.entries.data()];
  };
  if (!middlewares.entries.empty()) {
    std::string block = "http:\n";
    block.append(text_.substr(middlewaresBegin, middlewaresEnd - middlewaresBegin));
    auto tree = yaml::ReadYaml(block);
    if (!tree) return Fail(tree.error());
    for (const YamlEntry& m : tree->entries.front().value.entries.front().value.entries) {
      if (m.value.kind != YamlKind::kMapping) continue;
      const std::optional<std::string> owner = OwnerOfMiddleware(m.key.text);
      if (!owner) continue;
      RouteEntry* entry = withRouter(*owner);
      if (entry == nullptr) continue;
      std::map<std::string, std::string> fields;
      FlattenYaml(m.value, "", fields);
      entry->MiddlewareFields[m.key.text] = std::move(fields);
    }
  }
  for (const IndexedEntry& service : services.entries) {
    RouteEntry* entry = withRouter(service.name);
    if (entry == nullptr) {
      entry = &entries.emplace_back(RouteEntry{.Name = std::string(service.name)});
    }
    entry->HasService = true;
    entry->URLs = Service(service, false).urls;
  }
  // The TCP entries, beside the HTTP ones of the same names.
  const size_t tcpStart = entries.size();
  for (const IndexedEntry& router : tcpRouters.entries) {
    IndexedRoute read = Router(router, true);
    RouteEntry& entry =
        entries.emplace_back(RouteEntry{.Name = std::string(router.name), .TCP = true});
    entry.HasRouter = true;
    entry.Rule = std::move(read.rule);
    entry.Service = std::move(read.service);
    entry.EntryPoints = std::move(read.entryPoints);
    entry.CertResolver = std::move(read.certResolver);
    entry.Passthrough = read.passthrough;
  }
  for (const IndexedEntry& service : tcpServices.entries) {
    const IndexedEntry* router = tcpRouters.Find(service.name);
    RouteEntry* entry =
        router != nullptr ? &entries[tcpStart + (router - tcpRouters.entries.data())] : nullptr;
    if (entry == nullptr) {
      entry = &entries.emplace_back(RouteEntry{.Name = std::string(service.name), .TCP = true});
    }
    entry->HasService = true;
    entry->URLs = Service(service, true).urls;
  }
  (void)routerCount;
  return entries;
}

// --- Splicing ---

void SplicedText::Copy(std::string_view original) {
  if (original.empty()) return;
  if (!pieces_.empty() && pieces_.back().original != nullptr &&
      pieces_.back().original + pieces_.back().size == original.data()) {
    pieces_.back().size += original.size();
  } else {
    pieces_.push_back({original.data(), 0, original.size()});
  }
  size_ += original.size();
}

SplicedText& SplicedText::operator+=(std::string_view added) {
  if (added.empty()) return *this;
  if (!pieces_.empty() && pieces_.back().original == nullptr &&
      pieces_.back().offset + pieces_.back().size == added_.size()) {
    pieces_.back().size += added.size();
  } else {
    pieces_.push_back({nullptr, added_.size(), added.size()});
  }
  added_ += added;
  size_ += added.size();
  return *this;
}

void SplicedText::Append(const SplicedText& other) {
  for (const Piece& piece : other.pieces_) {
    if (piece.original != nullptr) {
      Copy({piece.original, piece.size});
    } else {
      *this += std::string_view(other.added_).substr(piece.offset, piece.size);
    }
  }
}

std::vector<std::string_view> SplicedText::Pieces() const {
  std::vector<std::string_view> pieces;
  pieces.reserve(pieces_.size());
  for (const Piece& piece : pieces_) {
    pieces.push_back(piece.original != nullptr
                         ? std::string_view(piece.original, piece.size)
                         : std::string_view(added_).substr(piece.offset, piece.size));
  }
  return pieces;
}

std::string SplicedText::Joined() const {
  std::string text;
  text.reserve(size_);
  for (std::string_view piece : Pieces()) text += piece;
  return text;
}

namespace {

// The lines the writer gives `entry` as an entry of a mapping two levels down.
Result<std::string> EntryLines(const YamlEntry& entry) {
  YamlNode section = YamlNode::Mapping({entry});
  YamlNode root = YamlNode::Mapping(
      {{YamlNode::Text("a"), YamlNode::Mapping({{YamlNode::Text("b"), std::move(section)}})}});
  auto text = yaml::WriteYaml(root);
  if (!text) return Fail(text.error());
  return text->substr(std::string_view("a:\n    b:\n").size());
}

using NewEntry = RenderedEntry;

// The entries set, rendered, the last of each name, in the order of `sorted` (natural) or of
// their last setting.
Result<std::vector<NewEntry>> Render(const std::vector<YamlEntry>& set, bool sorted) {
  std::vector<NewEntry> out;
  std::unordered_set<std::string_view> seen;
  for (auto it = set.rbegin(); it != set.rend(); ++it) {
    if (!seen.insert(it->key.text).second) continue;
    auto lines = EntryLines(*it);
    if (!lines) return Fail(lines.error());
    out.push_back({it->key.text, std::move(*lines)});
  }
  std::ranges::reverse(out);
  if (sorted) {
    std::ranges::sort(
        out, [](const NewEntry& a, const NewEntry& b) { return NaturalLess(a.name, b.name); });
  }
  return out;
}

// A section of routers or services after dropping `drop` and setting `set`: "    <key>: {}"
// when it ends empty and is to stay (present before or `make`), nothing when absent.
void SpliceSorted(SplicedText& out, std::string_view text, std::string_view key,
                  const IndexedSection& section, const std::vector<std::string_view>& drop,
                  const std::vector<NewEntry>& set, bool make) {
  const std::vector<IndexedEntry>& entries = section.entries;
  std::vector<size_t> removed;
  const auto remove = [&](std::string_view name) {
    if (const IndexedEntry* entry = section.Find(name)) removed.push_back(entry - entries.data());
  };
  for (std::string_view name : drop) remove(name);
  for (const NewEntry& entry : set) remove(entry.name);
  std::ranges::sort(removed);
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
  if (entries.size() - removed.size() + set.size() == 0) {
    if (section.present || make) out += fmt::format("    {}: {{}}\n", key);
    return;
  }
  out += fmt::format("    {}:\n", key);
  size_t next = 0;     // the next entry to copy
  size_t skipped = 0;  // removed[skipped] is the next removed one
  const auto copyUntil = [&](size_t stop) {
    while (next < stop) {
      while (skipped < removed.size() && removed[skipped] < next) ++skipped;
      const size_t until = skipped < removed.size() ? std::min(stop, removed[skipped]) : stop;
      if (until > next) {
        out.Copy(text.substr(entries[next].begin, entries[until - 1].end - entries[next].begin));
        next = until;
      }
      if (next < stop && skipped < removed.size() && removed[skipped] == next) ++next;
    }
  };
  for (const NewEntry& entry : set) {
    const auto at = std::ranges::lower_bound(
        entries, std::string_view(entry.name),
        [](std::string_view a, std::string_view b) { return NaturalLess(a, b); },
        &IndexedEntry::name);
    copyUntil(static_cast<size_t>(at - entries.begin()));
    out += entry.lines;
  }
  copyUntil(entries.size());
}

}  // namespace

Result<SplicePlan> PlanSplice(const SpliceChange& change) {
  SplicePlan plan{.change = &change};
  for (auto [set, out, sorted] : {std::tuple{&change.routers, &plan.routers, true},
                                  {&change.services, &plan.services, true},
                                  {&change.tcpRouters, &plan.tcpRouters, true},
                                  {&change.tcpServices, &plan.tcpServices, true},
                                  {&change.middlewares, &plan.middlewares, false}}) {
    auto rendered = Render(*set, sorted);
    if (!rendered) return Fail(rendered.error());
    *out = std::move(*rendered);
  }
  return plan;
}

Result<std::string> Splice(const TraefikFileIndex& index, const SpliceChange& change) {
  auto plan = PlanSplice(change);
  if (!plan) return Fail(plan.error());
  return ApplySplice(index, *plan).Joined();
}

SplicedText ApplySplice(const TraefikFileIndex& index, const SplicePlan& plan) {
  const SpliceChange& change = *plan.change;
  const std::vector<NewEntry>* routers = &plan.routers;
  const std::vector<NewEntry>* services = &plan.services;
  const std::vector<NewEntry>* tcpRouters = &plan.tcpRouters;
  const std::vector<NewEntry>* tcpServices = &plan.tcpServices;
  const std::vector<NewEntry>* middlewares = &plan.middlewares;
  const std::string_view text = index.Text();
  SplicedText out;
  out += "http:\n";
  SpliceSorted(out, text, "routers", index.routers, change.dropHTTP, *routers, true);
  SpliceSorted(out, text, "services", index.services, change.dropHTTP, *services, true);

  // The middlewares in file order, less those dropped or set again, then those set.
  std::unordered_set<std::string_view> setNames;
  for (const NewEntry& m : *middlewares) setNames.insert(m.name);
  bool dropped = false;
  SplicedText kept;
  for (const IndexedEntry& m : index.middlewares.entries) {
    if (change.dropMiddlewaresOf) {
      const std::optional<std::string> owner = OwnerOfMiddleware(m.name);
      if (owner && change.dropMiddlewaresOf(*owner)) {
        dropped = true;
        continue;
      }
    }
    if (setNames.contains(m.name)) continue;
    kept.Copy(text.substr(m.begin, m.end - m.begin));
  }
  if (kept.Size() > 0 || !middlewares->empty()) {
    out += "    middlewares:\n";
    out.Append(kept);
    for (const NewEntry& m : *middlewares) out += m.lines;
  } else if (index.middlewares.present && !dropped) {
    out += "    middlewares: {}\n";
  }

  if (index.tcp || change.makeTCP) {
    SplicedText sections;
    SpliceSorted(sections, text, "routers", index.tcpRouters, change.dropTCP, *tcpRouters,
                 change.makeTCP);
    SpliceSorted(sections, text, "services", index.tcpServices, change.dropTCP, *tcpServices,
                 change.makeTCP);
    if (sections.Size() == 0) {
      out += "tcp: {}\n";
    } else {
      out += "tcp:\n";
      out.Append(sections);
    }
  }
  return out;
}

}  // namespace tunnelsmith::routes
