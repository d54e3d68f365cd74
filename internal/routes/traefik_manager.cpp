#include "internal/routes/traefik_manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <initializer_list>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/domain.h"
#include "internal/base/file_lock.h"
#include "internal/base/read_file.h"
#include "internal/base/replace_file.h"
#include "internal/yaml/natural_order.h"
#include "internal/yaml/yaml_reader.h"

namespace tunnelsmith::routes {

using base::Fail;
using base::FileDescriptor;
using base::ReadAll;
using base::Result;
using base::Status;
using base::SystemError;
using base::Wrap;
using yaml::NaturalLess;
using yaml::ReadYamlDocuments;
using yaml::WriteYaml;
using yaml::YamlDocuments;
using yaml::YamlEntry;
using yaml::YamlKind;
using yaml::YamlNode;

namespace {

constexpr mode_t kFileMode = 0644;

struct FileContent {
  std::string bytes;
  bool known = false;       // the file holds what the reader expected, and `bytes` is left empty
  mode_t mode = kFileMode;  // permission bits
  std::optional<std::pair<uid_t, gid_t>> owner{};  // unknown when the file could not be examined
};

// `expected`: what the file likely holds; when it does, it is not copied.
Result<FileContent> ReadWholeFile(const std::string& path,
                                  std::optional<std::string_view> expected = std::nullopt) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return Fail(SystemError("open " + path, errno));
  FileContent content;
  struct stat st {};
  if (::fstat(file.get(), &st) == 0) {
    content.mode = st.st_mode & 07777;
    content.owner = std::pair(st.st_uid, st.st_gid);
  }
  if (expected) {
    auto same = base::RestEquals(file.get(), path, *expected);
    if (!same) return Fail(same.error());
    if (*same) {
      content.known = true;
      return content;
    }
    if (::lseek(file.get(), 0, SEEK_SET) != 0) return Fail(SystemError("read " + path, errno));
  }
  auto bytes = ReadAll(file.get(), path);
  if (!bytes) return Fail(bytes.error());
  content.bytes = std::move(*bytes);
  return content;
}

// --- The shape of the file where this manager reads it ---

std::string Position(const YamlNode& node) {
  if (node.line == 0) return "";
  return fmt::format("line {}, column {}: ", node.line, node.column);
}

std::string_view KindName(YamlKind kind) {
  switch (kind) {
    case YamlKind::kMapping:
      return "mapping";
    case YamlKind::kSequence:
      return "sequence";
    default:
      return "scalar";
  }
}

// A value at a path must be absent, null or of kind `want` (kText standing for any scalar).
// `path()` gives the path for the message: it is built only for a value that does not fit, since
// a file of 20,000 services would otherwise build some 100,000 paths to check it.
template <typename Path>
Status Expect(const YamlNode* node, YamlKind want, const Path& path) {
  if (node == nullptr || node->kind == YamlKind::kNull) return {};
  const bool fits = want == YamlKind::kText ? node->IsScalar() : node->kind == want;
  if (fits) return {};
  return Fail(fmt::format("yaml: {}{}: expected a {}, found a {}", Position(*node), path(),
                          KindName(want), KindName(node->kind)));
}

bool Is(const YamlNode* node, YamlKind kind) { return node != nullptr && node->kind == kind; }

// The path of an entry of http.routers or http.services and of what lies under it.
struct EntryPath {
  std::string_view section;
  std::string_view name;
  std::string operator()(std::string_view below = {}) const {
    return fmt::format("http.{}.{}{}", section, name, below);
  }
};

// A router of either section: its rule, service and TLS settings, and with `entryPoints` its list
// of entry points.
template <typename Path>
Status CheckRouterShape(const YamlNode& router, const Path& path, bool entryPoints) {
  TRY(Expect(&router, YamlKind::kMapping, path));
  if (!Is(&router, YamlKind::kMapping)) return {};
  TRY(Expect(router.Find("rule"), YamlKind::kText, [&] { return path(".rule"); }));
  TRY(Expect(router.Find("service"), YamlKind::kText, [&] { return path(".service"); }));
  if (entryPoints) {
    TRY(Expect(router.Find("entryPoints"), YamlKind::kSequence,
               [&] { return path(".entryPoints"); }));
  }
  const YamlNode* tls = router.Find("tls");
  TRY(Expect(tls, YamlKind::kMapping, [&] { return path(".tls"); }));
  if (Is(tls, YamlKind::kMapping)) {
    TRY(Expect(tls->Find("certResolver"), YamlKind::kText,
               [&] { return path(".tls.certResolver"); }));
  }
  return {};
}

Status CheckRouter(const YamlNode& router, const EntryPath& path) {
  return CheckRouterShape(router, path, /*entryPoints=*/false);
}

Status CheckService(const YamlNode& service, const EntryPath& path) {
  TRY(Expect(&service, YamlKind::kMapping, path));
  if (!Is(&service, YamlKind::kMapping)) return {};
  const YamlNode* balancer = service.Find("loadBalancer");
  TRY(Expect(balancer, YamlKind::kMapping, [&] { return path(".loadBalancer"); }));
  if (!Is(balancer, YamlKind::kMapping)) return {};
  const YamlNode* servers = balancer->Find("servers");
  TRY(Expect(servers, YamlKind::kSequence, [&] { return path(".loadBalancer.servers"); }));
  if (!Is(servers, YamlKind::kSequence)) return {};
  for (size_t i = 0; i < servers->items.size(); ++i) {
    const YamlNode& server = servers->items[i];
    const auto at = [&](std::string_view below = {}) {
      return path(fmt::format(".loadBalancer.servers[{}]{}", i, below));
    };
    TRY(Expect(&server, YamlKind::kMapping, at));
    if (Is(&server, YamlKind::kMapping)) {
      TRY(Expect(server.Find("url"), YamlKind::kText, [&] { return at(".url"); }));
    }
  }
  return {};
}

// The path of an entry of tcp.routers or tcp.services.
struct TCPPath {
  std::string_view section;
  std::string_view name;
  std::string operator()(std::string_view below = {}) const {
    return fmt::format("tcp.{}.{}{}", section, name, below);
  }
};

Status CheckTCPRouter(const YamlNode& router, const TCPPath& path) {
  return CheckRouterShape(router, path, /*entryPoints=*/true);
}

Status CheckTCPService(const YamlNode& service, const TCPPath& path) {
  TRY(Expect(&service, YamlKind::kMapping, path));
  if (!Is(&service, YamlKind::kMapping)) return {};
  const YamlNode* balancer = service.Find("loadBalancer");
  TRY(Expect(balancer, YamlKind::kMapping, [&] { return path(".loadBalancer"); }));
  if (!Is(balancer, YamlKind::kMapping)) return {};
  const YamlNode* servers = balancer->Find("servers");
  TRY(Expect(servers, YamlKind::kSequence, [&] { return path(".loadBalancer.servers"); }));
  return {};
}

// Refuses a file whose TCP routers or services this manager could not read.
Status CheckTCPShape(const YamlNode& root) {
  const YamlNode* tcp = root.Find("tcp");
  TRY(Expect(tcp, YamlKind::kMapping, [] { return "tcp"; }));
  if (!Is(tcp, YamlKind::kMapping)) return {};
  for (const auto& [section, check] :
       {std::pair{std::string_view("routers"), &CheckTCPRouter}, {"services", &CheckTCPService}}) {
    const YamlNode* entries = tcp->Find(section);
    TRY(Expect(entries, YamlKind::kMapping, [&] { return fmt::format("tcp.{}", section); }));
    if (!Is(entries, YamlKind::kMapping)) continue;
    for (const YamlEntry& entry : entries->entries) {
      TRY(check(entry.value, TCPPath{section, entry.key.text}));
    }
  }
  return {};
}

// Refuses a file whose routers or services this manager could not read.
Status CheckShape(const YamlNode& root) {
  TRY(Expect(&root, YamlKind::kMapping, [] { return "the document"; }));
  if (Is(&root, YamlKind::kMapping)) TRY(CheckTCPShape(root));
  const YamlNode* http = root.Find("http");
  TRY(Expect(http, YamlKind::kMapping, [] { return "http"; }));
  if (!Is(http, YamlKind::kMapping)) return {};
  for (const auto& [section, check] :
       {std::pair{std::string_view("routers"), &CheckRouter}, {"services", &CheckService}}) {
    const YamlNode* entries = http->Find(section);
    TRY(Expect(entries, YamlKind::kMapping, [&] { return fmt::format("http.{}", section); }));
    if (!Is(entries, YamlKind::kMapping)) continue;
    for (const YamlEntry& entry : entries->entries) {
      TRY(check(entry.value, EntryPath{section, entry.key.text}));
    }
  }
  return {};
}

// --- The layout this system writes ---

// The mapping under `key`, created empty when absent or null.
YamlNode& MappingAt(YamlNode& parent, std::string_view key) {
  YamlNode* node = parent.Find(key);
  if (node == nullptr) node = &parent.Set(key, YamlNode::Mapping());
  if (node->kind == YamlKind::kNull) *node = YamlNode::Mapping();
  return *node;
}

// Puts the entries named in `first` at the front in that order; the others keep their order.
void OrderFirst(YamlNode& mapping, std::initializer_list<std::string_view> first) {
  if (mapping.kind != YamlKind::kMapping) return;
  const auto rank = [&](const YamlEntry& e) {
    return std::ranges::find(first, e.key.text) - first.begin();
  };
  // Most entries are in order already; a stable sort would still take a buffer for each.
  if (std::ranges::is_sorted(mapping.entries, {}, rank)) return;
  std::ranges::stable_sort(mapping.entries, {}, rank);
}

// Natural order, ties kept in file order. A file this system wrote is in order but for the
// entries appended since: those are sorted alone and merged in, which is what a stable sort of
// the whole would give.
void SortNames(YamlNode& mapping) {
  const auto less = [](const YamlEntry& a, const YamlEntry& b) {
    return NaturalLess(a.key.text, b.key.text);
  };
  std::vector<YamlEntry>& entries = mapping.entries;
  const auto tail = std::ranges::is_sorted_until(entries, less);
  if (tail == entries.end()) return;
  std::stable_sort(tail, entries.end(), less);
  std::inplace_merge(entries.begin(), tail, entries.end(), less);
}

// This system's fields first, in their order; router and service names in natural order. Where
// the file has no http, routers or services, empty ones are written.
void Layout(YamlNode& root) {
  if (root.kind == YamlKind::kNull) root = YamlNode::Mapping();
  YamlNode& http = MappingAt(root, "http");
  YamlNode& routers = MappingAt(http, "routers");
  SortNames(routers);
  for (YamlEntry& router : routers.entries) {
    OrderFirst(router.value, {"rule", "service", "tls"});
    if (YamlNode* tls = router.value.Find("tls")) OrderFirst(*tls, {"certResolver"});
  }
  YamlNode& services = MappingAt(http, "services");
  SortNames(services);
  for (YamlEntry& service : services.entries) {
    OrderFirst(service.value, {"loadBalancer"});
    YamlNode* balancer = service.value.Find("loadBalancer");
    if (!Is(balancer, YamlKind::kMapping)) continue;
    OrderFirst(*balancer, {"servers"});
    YamlNode* servers = balancer->Find("servers");
    if (!Is(servers, YamlKind::kSequence)) continue;
    for (YamlNode& server : servers->items) OrderFirst(server, {"url"});
  }
  OrderFirst(http, {"routers", "services"});
  // The TCP routers of tls services, where the file has them; a file without them gets none.
  if (YamlNode* tcp = root.Find("tcp"); Is(tcp, YamlKind::kMapping)) {
    for (std::string_view section : {"routers", "services"}) {
      if (YamlNode* entries = tcp->Find(section); Is(entries, YamlKind::kMapping)) {
        SortNames(*entries);
      }
    }
    if (YamlNode* routers = tcp->Find("routers"); Is(routers, YamlKind::kMapping)) {
      for (YamlEntry& router : routers->entries) {
        OrderFirst(router.value, {"entryPoints", "rule", "service", "tls"});
        if (YamlNode* tls = router.value.Find("tls"))
          OrderFirst(*tls, {"passthrough", "certResolver"});
      }
    }
    OrderFirst(*tcp, {"routers", "services"});
  }
  OrderFirst(root, {"http"});
}

// Sets the entry `name` of a mapping, dropping an entry of that name whatever its key's kind.
void Replace(YamlNode& mapping, std::string_view name, YamlNode value) {
  mapping.Erase(name);
  mapping.entries.push_back({YamlNode::Text(std::string(name)), std::move(value)});
}

YamlNode Router(std::string_view serviceName, std::string_view domain,
                const std::vector<Middleware>& middlewares = {}) {
  YamlNode router = YamlNode::Mapping({
      {YamlNode::Text("rule"), YamlNode::Text(RouteStore::HostRule(domain))},
      {YamlNode::Text("service"), YamlNode::Text(std::string(serviceName))},
      {YamlNode::Text("tls"), YamlNode::Mapping({{YamlNode::Text("certResolver"),
                                                  YamlNode::Text(std::string(kCertResolver))}})},
  });
  if (!middlewares.empty()) {
    std::vector<YamlNode> names;
    for (const Middleware& m : middlewares) names.push_back(YamlNode::Text(m.Name));
    router.entries.push_back({YamlNode::Text("middlewares"), YamlNode::Sequence(std::move(names))});
  }
  return router;
}

YamlNode ToYaml(const MiddlewareValue& value) {
  using Kind = MiddlewareValue::Kind;
  switch (value.kind) {
    case Kind::kText:
      return YamlNode::Text(value.scalar);
    case Kind::kNumber:
      return YamlNode::Number(value.scalar);
    case Kind::kBool:
      return YamlNode::Bool(value.scalar == "true");
    case Kind::kList: {
      std::vector<YamlNode> items;
      for (const MiddlewareValue& item : value.items) items.push_back(ToYaml(item));
      return YamlNode::Sequence(std::move(items));
    }
    case Kind::kMap:
      break;
  }
  std::vector<YamlEntry> entries;
  for (const auto& [key, member] : value.members) {
    entries.push_back({YamlNode::Text(key), ToYaml(member)});
  }
  return YamlNode::Mapping(std::move(entries));
}

// Drops the access middlewares of the names `owned` says are being replaced or removed, from
// http.middlewares where it is a mapping. Whether it dropped any.
template <typename Owned>
bool DropMiddlewares(YamlNode& root, Owned owned) {
  YamlNode* http = root.kind == YamlKind::kMapping ? root.Find("http") : nullptr;
  YamlNode* middlewares = Is(http, YamlKind::kMapping) ? http->Find("middlewares") : nullptr;
  if (!Is(middlewares, YamlKind::kMapping)) return false;
  const bool dropped = std::erase_if(middlewares->entries, [&](const YamlEntry& e) {
                         const std::optional<std::string> owner = OwnerOfMiddleware(e.key.text);
                         return owner && owned(*owner);
                       }) > 0;
  // Emptied by this system: gone, as it came, so the file is what it was before any options.
  if (dropped && middlewares->entries.empty()) http->Erase("middlewares");
  return dropped;
}

// Sets the access middlewares `wanted` in http.middlewares, created when absent. Refuses an
// http.middlewares that is not a mapping.
Status PutMiddlewares(YamlNode& http, const std::vector<Middleware>& wanted) {
  if (wanted.empty()) return {};
  YamlNode& middlewares = MappingAt(http, "middlewares");
  if (middlewares.kind != YamlKind::kMapping) {
    return Fail(fmt::format("yaml: {}http.middlewares: expected a mapping, found a {}",
                            Position(middlewares), KindName(middlewares.kind)));
  }
  for (const Middleware& m : wanted) Replace(middlewares, m.Name, ToYaml(m.Value));
  return {};
}

YamlNode Service(std::string url) {
  YamlNode server = YamlNode::Mapping({{YamlNode::Text("url"), YamlNode::Text(std::move(url))}});
  YamlNode balancer =
      YamlNode::Mapping({{YamlNode::Text("servers"), YamlNode::Sequence({std::move(server)})}});
  return YamlNode::Mapping({{YamlNode::Text("loadBalancer"), std::move(balancer)}});
}

// A tls service's TCP router: on its entry point, matching the SNI name, TLS passed through to the
// application or terminated with the resolver's certificate.
YamlNode TCPRouter(const RouteEntry& want) {
  std::vector<YamlNode> entryPoints;
  for (const std::string& e : want.EntryPoints) entryPoints.push_back(YamlNode::Text(e));
  YamlNode tls = want.Passthrough
                     ? YamlNode::Mapping({{YamlNode::Text("passthrough"), YamlNode::Bool(true)}})
                     : YamlNode::Mapping(
                           {{YamlNode::Text("certResolver"), YamlNode::Text(want.CertResolver)}});
  return YamlNode::Mapping({
      {YamlNode::Text("entryPoints"), YamlNode::Sequence(std::move(entryPoints))},
      {YamlNode::Text("rule"), YamlNode::Text(want.Rule)},
      {YamlNode::Text("service"), YamlNode::Text(want.Service)},
      {YamlNode::Text("tls"), std::move(tls)},
  });
}

YamlNode TCPService(const RouteEntry& want) {
  std::vector<YamlNode> servers;
  for (const std::string& address : want.URLs) {
    servers.push_back(YamlNode::Mapping({{YamlNode::Text("address"), YamlNode::Text(address)}}));
  }
  YamlNode balancer =
      YamlNode::Mapping({{YamlNode::Text("servers"), YamlNode::Sequence(std::move(servers))}});
  return YamlNode::Mapping({{YamlNode::Text("loadBalancer"), std::move(balancer)}});
}

// The routers or services mapping of the file, or nullptr.
YamlNode* Section(YamlNode& root, std::string_view section) {
  YamlNode* http = root.kind == YamlKind::kMapping ? root.Find("http") : nullptr;
  YamlNode* entries = Is(http, YamlKind::kMapping) ? http->Find(section) : nullptr;
  return Is(entries, YamlKind::kMapping) ? entries : nullptr;
}

const YamlNode* Section(const YamlNode& root, std::string_view section) {
  return Section(const_cast<YamlNode&>(root), section);
}

// The routers or services mapping under tcp, or nullptr.
YamlNode* TCPSection(YamlNode& root, std::string_view section) {
  YamlNode* tcp = root.kind == YamlKind::kMapping ? root.Find("tcp") : nullptr;
  YamlNode* entries = Is(tcp, YamlKind::kMapping) ? tcp->Find(section) : nullptr;
  return Is(entries, YamlKind::kMapping) ? entries : nullptr;
}

const YamlNode* TCPSection(const YamlNode& root, std::string_view section) {
  return TCPSection(const_cast<YamlNode&>(root), section);
}

bool RemoveEntries(YamlNode& root, std::string_view name) {
  bool removed = false;
  for (std::string_view section : {"routers", "services"}) {
    if (YamlNode* entries = Section(root, section)) removed = entries->Erase(name) || removed;
    if (YamlNode* entries = TCPSection(root, section)) removed = entries->Erase(name) || removed;
  }
  return removed;
}

// Whether the service `name` sends requests to `url`.
bool HasBackend(YamlNode& root, std::string_view name, std::string_view url) {
  YamlNode* services = Section(root, "services");
  YamlNode* service = services != nullptr ? services->Find(name) : nullptr;
  YamlNode* balancer = Is(service, YamlKind::kMapping) ? service->Find("loadBalancer") : nullptr;
  YamlNode* servers = Is(balancer, YamlKind::kMapping) ? balancer->Find("servers") : nullptr;
  const auto sendsTo = [&](const YamlNode* list, std::string_view key) {
    if (!Is(list, YamlKind::kSequence)) return false;
    return std::ranges::any_of(list->items, [&](const YamlNode& server) {
      const YamlNode* serverURL = Is(&server, YamlKind::kMapping) ? server.Find(key) : nullptr;
      return serverURL != nullptr && serverURL->IsScalar() && serverURL->text == url;
    });
  };
  if (sendsTo(servers, "url")) return true;
  // A tls service's TCP service holds an address instead.
  YamlNode* tcpServices = TCPSection(root, "services");
  YamlNode* tcpService = tcpServices != nullptr ? tcpServices->Find(name) : nullptr;
  YamlNode* tcpBalancer =
      Is(tcpService, YamlKind::kMapping) ? tcpService->Find("loadBalancer") : nullptr;
  return sendsTo(Is(tcpBalancer, YamlKind::kMapping) ? tcpBalancer->Find("servers") : nullptr,
                 "address");
}

// The routers and services of the file as entries: the routers in file order, then the services
// without a router.
std::vector<RouteEntry> EntriesOf(const YamlNode& root) {
  std::vector<RouteEntry> entries;
  std::map<std::string, size_t, std::less<>> indexOf;
  auto entryOf = [&](const std::string& name) -> RouteEntry& {
    auto [it, added] = indexOf.try_emplace(name, entries.size());
    if (added) entries.push_back(RouteEntry{.Name = name});
    return entries[it->second];
  };
  auto text = [](const YamlNode* node) {
    return node != nullptr && node->IsScalar() ? node->text : std::string();
  };
  if (const YamlNode* routers = Section(root, "routers")) {
    for (const YamlEntry& router : routers->entries) {
      if (!Is(&router.value, YamlKind::kMapping)) continue;  // null: no router (route_check.h)
      RouteEntry& entry = entryOf(router.key.text);
      entry.HasRouter = true;
      entry.Rule = text(router.value.Find("rule"));
      entry.Service = text(router.value.Find("service"));
      const YamlNode* tls = router.value.Find("tls");
      if (Is(tls, YamlKind::kMapping)) entry.CertResolver = text(tls->Find("certResolver"));
      const YamlNode* middlewares = router.value.Find("middlewares");
      if (Is(middlewares, YamlKind::kSequence)) {
        for (const YamlNode& name : middlewares->items) {
          if (!name.IsScalar()) continue;
          const std::optional<std::string> owner = OwnerOfMiddleware(name.text);
          if (owner && *owner == entry.Name) entry.Middlewares.push_back(name.text);
        }
      }
    }
  }
  // The access middlewares of the names with a router.
  if (const YamlNode* middlewares = Section(root, "middlewares")) {
    for (const YamlEntry& m : middlewares->entries) {
      if (!Is(&m.value, YamlKind::kMapping)) continue;
      const std::optional<std::string> owner = OwnerOfMiddleware(m.key.text);
      if (!owner) continue;
      const auto it = indexOf.find(*owner);
      if (it == indexOf.end() || !entries[it->second].HasRouter) continue;
      std::map<std::string, std::string> fields;
      FlattenYaml(m.value, "", fields);
      entries[it->second].MiddlewareFields[m.key.text] = std::move(fields);
    }
  }
  if (const YamlNode* services = Section(root, "services")) {
    for (const YamlEntry& service : services->entries) {
      if (!Is(&service.value, YamlKind::kMapping)) continue;  // null: no service
      RouteEntry& entry = entryOf(service.key.text);
      entry.HasService = true;
      const YamlNode* balancer = service.value.Find("loadBalancer");
      const YamlNode* servers =
          Is(balancer, YamlKind::kMapping) ? balancer->Find("servers") : nullptr;
      if (!Is(servers, YamlKind::kSequence)) continue;
      for (const YamlNode& server : servers->items) {
        if (Is(&server, YamlKind::kMapping)) entry.URLs.push_back(text(server.Find("url")));
      }
    }
  }
  // The TCP routers and services, as entries of their own beside the HTTP ones.
  std::map<std::string, size_t, std::less<>> tcpIndexOf;
  auto tcpEntryOf = [&](const std::string& name) -> RouteEntry& {
    auto [it, added] = tcpIndexOf.try_emplace(name, entries.size());
    if (added) entries.push_back(RouteEntry{.Name = name, .TCP = true});
    return entries[it->second];
  };
  if (const YamlNode* routers = TCPSection(root, "routers")) {
    for (const YamlEntry& router : routers->entries) {
      if (!Is(&router.value, YamlKind::kMapping)) continue;
      RouteEntry& entry = tcpEntryOf(router.key.text);
      entry.HasRouter = true;
      entry.Rule = text(router.value.Find("rule"));
      entry.Service = text(router.value.Find("service"));
      if (const YamlNode* points = router.value.Find("entryPoints");
          Is(points, YamlKind::kSequence)) {
        for (const YamlNode& point : points->items) entry.EntryPoints.push_back(text(&point));
      }
      const YamlNode* tls = router.value.Find("tls");
      if (Is(tls, YamlKind::kMapping)) {
        entry.CertResolver = text(tls->Find("certResolver"));
        const YamlNode* passthrough = tls->Find("passthrough");
        entry.Passthrough = passthrough != nullptr && passthrough->IsScalar() &&
                            (passthrough->text == "true" || passthrough->text == "True" ||
                             passthrough->text == "TRUE");
      }
    }
  }
  if (const YamlNode* services = TCPSection(root, "services")) {
    for (const YamlEntry& service : services->entries) {
      if (!Is(&service.value, YamlKind::kMapping)) continue;
      RouteEntry& entry = tcpEntryOf(service.key.text);
      entry.HasService = true;
      const YamlNode* balancer = service.value.Find("loadBalancer");
      const YamlNode* servers =
          Is(balancer, YamlKind::kMapping) ? balancer->Find("servers") : nullptr;
      if (!Is(servers, YamlKind::kSequence)) continue;
      for (const YamlNode& server : servers->items) {
        if (Is(&server, YamlKind::kMapping)) entry.URLs.push_back(text(server.Find("address")));
      }
    }
  }
  return entries;
}

}  // namespace

TraefikManager::TraefikManager(std::string configPath, std::string hostIP,
                               std::chrono::milliseconds lockTimeout)
    : RouteStore(std::move(hostIP)), configPath(std::move(configPath)), lockTimeout(lockTimeout) {}

std::unique_ptr<TraefikManager> NewTraefikManager(std::string configPath, std::string hostIP,
                                                  std::chrono::milliseconds lockTimeout) {
  return std::make_unique<TraefikManager>(std::move(configPath), std::move(hostIP), lockTimeout);
}

std::unique_ptr<RouteStore> TraefikManager::OverFile(std::string path) const {
  return std::make_unique<TraefikManager>(std::move(path), hostIP, lockTimeout);
}

// A write replaces the file with a new inode, so a writer that waited on the old one finds the
// file replaced and takes the lock again on the new one (base::LockFile).
Result<FileDescriptor> TraefikManager::lockFile(base::LockMode mode,
                                                std::chrono::milliseconds timeout) const {
  return base::LockFile(configPath,
                        {.mode = mode, .deadline = std::chrono::steady_clock::now() + timeout});
}

template <typename Change>
Result<bool> TraefikManager::update(Change change) {
  return update(/*fastAllowed=*/false,
                [](const TraefikFileIndex&) { return std::optional<SpliceChange>(); }, change);
}

template <typename Fast, typename Change>
Result<bool> TraefikManager::update(Fast fast, Change change) {
  return update(/*fastAllowed=*/true, fast, change);
}

template <typename Fast, typename Change>
Result<bool> TraefikManager::update(bool fastAllowed, Fast fast, Change change) {
  std::lock_guard lock(fileMutex);
  auto file = lockFile(base::LockMode::kExclusive, lockTimeout);
  if (!file) return Fail(Wrap("failed to read config", file.error()));
  // The check before this change indexed the same bytes (compared as they are read, without a
  // second copy of the file), or the file is indexed now; a file the index refuses goes to the
  // tree.
  std::unique_ptr<TraefikFileIndex> index = std::exchange(lastIndex, nullptr);
  if (!fastAllowed || treeOnly) index.reset();
  if (index) {
    auto same = base::RestEquals(file->get(), configPath, index->Text());
    if (!same) return Fail(Wrap("failed to read config", same.error()));
    if (!*same) {
      index.reset();
      if (::lseek(file->get(), 0, SEEK_SET) != 0) {
        return Fail(Wrap("failed to read config", SystemError("read " + configPath, errno)));
      }
    }
  }
  std::string text;
  if (!index) {
    auto read = ReadAll(file->get(), configPath);
    if (!read) return Fail(Wrap("failed to read config", read.error()));
    text = std::move(*read);
    if (fastAllowed && !treeOnly) index = TraefikFileIndex::ScanOwned(text);
  }
  if (index) {
    lastRead.reset();
    const std::optional<SpliceChange> spliced = fast(*index);
    if (!spliced) return false;
    auto plan = PlanSplice(*spliced);
    if (!plan) return Fail(Wrap("failed to write config", plan.error()));
    if (auto written = writeSpliced(*index, *plan); !written) {
      return Fail(Wrap("failed to write config", written.error()));
    }
    return true;
  }
  auto snapshot = readConfig(std::move(text));
  if (!snapshot) return Fail(Wrap("failed to read config", snapshot.error()));
  if (!change(snapshot->tree)) return false;
  if (auto written = writeConfig(snapshot->tree, snapshot->text); !written) {
    return Fail(Wrap("failed to write config", written.error()));
  }
  return true;
}

Status TraefikManager::AddService(std::string_view serviceName, std::string_view domain,
                                  int64_t remotePort) {
  return AddServiceWithAccess(serviceName, domain, remotePort, AccessOptions{});
}

Status TraefikManager::AddServiceWithAccess(std::string_view serviceName, std::string_view domain,
                                            int64_t remotePort, const AccessOptions& access) {
  const std::vector<Middleware> middlewares = MiddlewaresOf(serviceName, access);
  const auto fast = [&](const TraefikFileIndex&) {
    SpliceChange change;
    change.dropMiddlewaresOf = [&](std::string_view owner) { return owner == serviceName; };
    change.routers.push_back(
        {YamlNode::Text(std::string(serviceName)), Router(serviceName, domain, middlewares)});
    change.services.push_back(
        {YamlNode::Text(std::string(serviceName)), Service(BackendURL(remotePort))});
    if (!ErrorPageURL().empty()) {
      change.services.push_back(
          {YamlNode::Text(std::string(kErrorPageService)), Service(ErrorPageURL())});
    }
    for (const Middleware& m : middlewares) {
      change.middlewares.push_back({YamlNode::Text(m.Name), ToYaml(m.Value)});
    }
    return std::optional(std::move(change));
  };
  Status put;
  const auto updated = update(fast, [&](YamlNode& root) {
    if (root.kind == YamlKind::kNull) root = YamlNode::Mapping();
    DropMiddlewares(root, [&](std::string_view owner) { return owner == serviceName; });
    YamlNode& http = MappingAt(root, "http");
    Replace(MappingAt(http, "routers"), serviceName, Router(serviceName, domain, middlewares));
    Replace(MappingAt(http, "services"), serviceName, Service(BackendURL(remotePort)));
    if (!ErrorPageURL().empty()) {
      Replace(MappingAt(http, "services"), kErrorPageService, Service(ErrorPageURL()));
    }
    put = PutMiddlewares(http, middlewares);
    return put.has_value();
  });
  if (!updated) return Fail(updated.error());
  if (!put) return Fail(Wrap("failed to read config", put.error()));
  return {};
}

Status TraefikManager::AddRoute(const RouteSpec& route) {
  if (!route.TLS) return AddService(route.Name, route.Domain, route.RemotePort);
  const RouteEntry want = ExpectedEntry(route);
  const auto fast = [&](const TraefikFileIndex&) {
    SpliceChange change{.dropHTTP = {route.Name}, .dropTCP = {route.Name}, .makeTCP = true};
    change.tcpRouters.push_back({YamlNode::Text(route.Name), TCPRouter(want)});
    change.tcpServices.push_back({YamlNode::Text(route.Name), TCPService(want)});
    return std::optional(std::move(change));
  };
  const auto updated = update(fast, [&](YamlNode& root) {
    if (root.kind == YamlKind::kNull) root = YamlNode::Mapping();
    RemoveEntries(root, route.Name);
    YamlNode& tcp = MappingAt(root, "tcp");
    Replace(MappingAt(tcp, "routers"), route.Name, TCPRouter(want));
    Replace(MappingAt(tcp, "services"), route.Name, TCPService(want));
    // A file that had no http section keeps the one every write gives it.
    MappingAt(root, "http");
    return true;
  });
  if (!updated) return Fail(updated.error());
  return {};
}

Result<std::string> EntriesYaml(const RouteStore& store, const RouteSpec& route) {
  if (!route.TLS) return EntriesYaml(store, route.Name, route.Domain, route.RemotePort);
  const RouteEntry want = store.ExpectedEntry(route);
  YamlNode root = YamlNode::Mapping();
  YamlNode& tcp = MappingAt(root, "tcp");
  Replace(MappingAt(tcp, "routers"), route.Name, TCPRouter(want));
  Replace(MappingAt(tcp, "services"), route.Name, TCPService(want));
  return WriteYaml(root);
}

Result<std::string> EntriesYaml(const RouteStore& store, std::string_view serviceName,
                                std::string_view domain, int64_t remotePort) {
  return EntriesYaml(store, serviceName, domain, remotePort, AccessOptions{});
}

Result<std::string> EntriesYaml(const RouteStore& store, std::string_view serviceName,
                                std::string_view domain, int64_t remotePort,
                                const AccessOptions& access) {
  const std::vector<Middleware> middlewares = store.MiddlewaresOf(serviceName, access);
  YamlNode root = YamlNode::Mapping();
  YamlNode& http = MappingAt(root, "http");
  Replace(MappingAt(http, "routers"), serviceName, Router(serviceName, domain, middlewares));
  Replace(MappingAt(http, "services"), serviceName, Service(store.BackendURL(remotePort)));
  if (!store.ErrorPageURL().empty()) {
    Replace(MappingAt(http, "services"), kErrorPageService, Service(store.ErrorPageURL()));
    SortNames(MappingAt(http, "services"));
  }
  TRY(PutMiddlewares(http, middlewares));
  return WriteYaml(root);
}

namespace {

// The change that drops the entries of `name` and its access middlewares.
SpliceChange Removal(std::string_view name) {
  return SpliceChange{
      .dropHTTP = {name}, .dropTCP = {name}, .dropMiddlewaresOf = [name](std::string_view owner) {
        return owner == name;
      }};
}

}  // namespace

Status TraefikManager::RemoveService(std::string_view serviceName) {
  const auto fast = [&](const TraefikFileIndex&) { return std::optional(Removal(serviceName)); };
  const auto updated = update(fast, [&](YamlNode& root) {
    RemoveEntries(root, serviceName);
    DropMiddlewares(root, [&](std::string_view owner) { return owner == serviceName; });
    return true;
  });
  if (!updated) return Fail(updated.error());
  return {};
}

Status TraefikManager::ReplaceServices(std::span<const RouteSpec> added,
                                       std::span<const std::string> removed) {
  if (added.empty() && removed.empty()) return {};
  // One pass drops every entry that goes or is set again (Replace would look each name up in the
  // whole mapping), then the new entries are appended.
  std::unordered_set<std::string_view> dropped(removed.begin(), removed.end());
  std::unordered_set<std::string_view> addedNames;
  for (const RouteSpec& route : added) {
    dropped.insert(route.Name);
    addedNames.insert(route.Name);
  }
  const auto fast = [&](const TraefikFileIndex&) {
    SpliceChange change{
        .dropHTTP = {dropped.begin(), dropped.end()},
        .dropMiddlewaresOf = [&](std::string_view owner) { return dropped.contains(owner); }};
    for (const RouteSpec& route : added) {
      std::vector<Middleware> middlewares = MiddlewaresOf(route.Name, route.Access);
      change.routers.push_back(
          {YamlNode::Text(route.Name), Router(route.Name, route.Domain, middlewares)});
      change.services.push_back(
          {YamlNode::Text(route.Name), Service(BackendURL(route.RemotePort))});
      for (const Middleware& m : middlewares) {
        change.middlewares.push_back({YamlNode::Text(m.Name), ToYaml(m.Value)});
      }
    }
    if (!ErrorPageURL().empty() && !added.empty()) {
      change.services.push_back(
          {YamlNode::Text(std::string(kErrorPageService)), Service(ErrorPageURL())});
    }
    return std::optional(std::move(change));
  };
  Status put;
  // A name added twice is written twice by the tree, which the index does not copy.
  const bool spliceable = addedNames.size() == added.size();
  const auto updated = update(spliceable, fast, [&](YamlNode& root) {
    if (root.kind == YamlKind::kNull) root = YamlNode::Mapping();
    YamlNode& http = MappingAt(root, "http");
    for (std::string_view section : {"routers", "services"}) {
      std::erase_if(MappingAt(http, section).entries,
                    [&](const YamlEntry& e) { return dropped.contains(e.key.text); });
    }
    DropMiddlewares(root, [&](const std::string& owner) { return dropped.contains(owner); });
    YamlNode& routers = MappingAt(http, "routers");
    YamlNode& services = MappingAt(http, "services");
    std::vector<Middleware> all;
    for (const RouteSpec& route : added) {
      std::vector<Middleware> middlewares = MiddlewaresOf(route.Name, route.Access);
      routers.entries.push_back(
          {YamlNode::Text(route.Name), Router(route.Name, route.Domain, middlewares)});
      services.entries.push_back(
          {YamlNode::Text(route.Name), Service(BackendURL(route.RemotePort))});
      std::ranges::move(middlewares, std::back_inserter(all));
    }
    if (!ErrorPageURL().empty() && !added.empty()) {
      Replace(services, kErrorPageService, Service(ErrorPageURL()));
    }
    // Last: adding http.middlewares may move the routers and services mappings.
    put = PutMiddlewares(http, all);
    return put.has_value();
  });
  if (!updated) return Fail(updated.error());
  if (!put) return Fail(Wrap("failed to read config", put.error()));
  return {};
}

Result<bool> TraefikManager::RemoveServiceIfBackend(std::string_view serviceName,
                                                    std::string_view backendURL) {
  const auto fast = [&](const TraefikFileIndex& index) -> std::optional<SpliceChange> {
    const auto sendsTo = [&](const IndexedSection& section, bool tcp) {
      const IndexedEntry* service = section.Find(serviceName);
      return service != nullptr &&
             std::ranges::count(index.Service(*service, tcp).urls, backendURL) > 0;
    };
    if (!sendsTo(index.services, false) && !sendsTo(index.tcpServices, true)) return std::nullopt;
    return Removal(serviceName);
  };
  return update(fast, [&](YamlNode& root) {
    if (!HasBackend(root, serviceName, backendURL) || !RemoveEntries(root, serviceName)) {
      return false;
    }
    DropMiddlewares(root, [&](std::string_view owner) { return owner == serviceName; });
    return true;
  });
}

Status TraefikManager::checkOneDocument(const YamlDocuments& documents) const {
  if (!documents.more) return {};
  return Fail(fmt::format("refusing to change {}: it holds several YAML documents, and all but the "
                          "first would be lost",
                          configPath),
              base::ErrorKind::kInvalid);
}

template <typename UseIndex, typename Use>
Status TraefikManager::inspect(UseIndex useIndex, Use use) {
  std::lock_guard lock(fileMutex);
  lastRead.reset();
  lastIndex.reset();
  auto file = lockFile(base::LockMode::kExclusive, lockTimeout);
  if (!file) return {};
  auto text = ReadAll(file->get(), configPath);
  if (!text) return {};
  if (!treeOnly) {
    if (std::unique_ptr<TraefikFileIndex> index = TraefikFileIndex::ScanOwned(*text)) {
      TRY(useIndex(*index));
      lastIndex = std::move(index);
      return {};
    }
  }
  auto documents = ReadYamlDocuments(*text);
  if (!documents) return {};
  TRY(checkOneDocument(*documents));
  if (!CheckShape(documents->first)) return {};
  TRY(use(documents->first));
  lastRead = Snapshot{std::move(*text), std::move(documents->first)};
  return {};
}

Status TraefikManager::CheckChangeable() {
  return inspect([](const TraefikFileIndex&) { return Status{}; },
                 [](const YamlNode&) { return Status{}; });
}

Status TraefikManager::CheckNewRoute(std::string_view serviceName, std::string_view domain) {
  // Looks into the tree where it stands: a file of 20,000 services would otherwise become as many
  // entries, each with copies of its texts, for one lookup and one pass over the rules.
  const auto useIndex = [&](const TraefikFileIndex& index) -> Status {
    TRY(refuseTakenName(serviceName, index.routers.Find(serviceName) != nullptr,
                        index.services.Find(serviceName) != nullptr));
    TRY(refuseTakenName(serviceName, index.tcpRouters.Find(serviceName) != nullptr,
                        index.tcpServices.Find(serviceName) != nullptr));
    if (domain.empty()) return {};
    const std::string canonical = base::CanonicalDomain(domain);
    std::string scratch;
    for (const auto& [section, tcp] :
         {std::pair{&index.routers, false}, {&index.tcpRouters, true}}) {
      for (const IndexedEntry& router : section->entries) {
        TRY(refuseTakenDomain(router.name, index.Rule(router, tcp, scratch), domain, canonical,
                              tcp));
      }
    }
    return {};
  };
  return inspect(useIndex, [&](const YamlNode& tree) -> Status {
    const YamlNode* routers = Section(tree, "routers");
    const YamlNode* services = Section(tree, "services");
    TRY(refuseTakenName(serviceName, routers != nullptr && routers->Find(serviceName) != nullptr,
                        services != nullptr && services->Find(serviceName) != nullptr));
    const YamlNode* tcpRouters = TCPSection(tree, "routers");
    const YamlNode* tcpServices = TCPSection(tree, "services");
    TRY(refuseTakenName(serviceName,
                        tcpRouters != nullptr && tcpRouters->Find(serviceName) != nullptr,
                        tcpServices != nullptr && tcpServices->Find(serviceName) != nullptr));
    // A domain without a route (a raw service's label) takes no router's.
    if (domain.empty()) return {};
    const std::string canonical = base::CanonicalDomain(domain);
    for (const auto& [section, tcp] : {std::pair{routers, false}, {tcpRouters, true}}) {
      if (section == nullptr) continue;
      for (const YamlEntry& router : section->entries) {
        if (!Is(&router.value, YamlKind::kMapping)) continue;
        const YamlNode* rule = router.value.Find("rule");
        if (rule != nullptr && rule->IsScalar()) {
          TRY(refuseTakenDomain(router.key.text, rule->text, domain, canonical, tcp));
        }
      }
    }
    return {};
  });
}

Result<std::vector<RouteEntry>> TraefikManager::ListEntries() {
  std::vector<RouteEntry> entries;
  Status indexed;
  const auto fast = [&](const TraefikFileIndex& index) {
    auto read = index.Entries();
    if (read) {
      entries = std::move(*read);
    } else {
      indexed = Fail(Wrap("failed to read config", read.error()));
    }
    return std::optional<SpliceChange>();  // nothing to write
  };
  const auto read = update(fast, [&](YamlNode& root) {
    entries = EntriesOf(root);
    return false;  // nothing to write
  });
  if (!read) return Fail(read.error());
  if (!indexed) return Fail(indexed.error());
  return entries;
}

Result<std::vector<RouteEntry>> TraefikManager::ListEntriesWithin(
    std::chrono::milliseconds timeout) {
  // A shared lock: writers hold the exclusive one while they rewrite the file, so a change is
  // seen whole; readers do not wait for each other.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto file = lockFile(base::LockMode::kShared, timeout);
  if (!file) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(fmt::format("the Traefik file {} stayed locked by a writer", configPath),
                  base::ErrorKind::kUnavailable);
    }
    return Fail(file.error());
  }
  auto text = ReadAll(file->get(), configPath);
  if (!text) return Fail(text.error());
  return TraefikFileEntries(*text);
}

Result<std::vector<RouteEntry>> TraefikFileEntries(std::string_view text) {
  if (const std::unique_ptr<TraefikFileIndex> index = TraefikFileIndex::Scan(text)) {
    return index->Entries();
  }
  auto tree = yaml::ReadYaml(text);
  if (!tree) return Fail(tree.error());
  return EntriesOf(*tree);
}

Result<std::optional<RouteEntry>> TraefikManager::ReadEntry(std::string_view serviceName) {
  auto entries = ListEntries();
  if (!entries) return Fail(entries.error());
  const auto entry = std::ranges::find(*entries, serviceName, &RouteEntry::Name);
  if (entry == entries->end()) return std::nullopt;
  return std::move(*entry);
}

Result<TraefikManager::Snapshot> TraefikManager::readConfig(std::string text) {
  // The check before this change read the same bytes: its tree is what parsing them gives.
  std::optional<Snapshot> checked = std::exchange(lastRead, std::nullopt);
  if (checked && checked->text == text) return std::move(*checked);
  checked.reset();
  auto documents = ReadYamlDocuments(text);
  if (!documents) return Fail(documents.error());
  TRY(checkOneDocument(*documents));
  TRY(CheckShape(documents->first));
  return Snapshot{std::move(text), std::move(documents->first)};
}

Status TraefikManager::writeSpliced(const TraefikFileIndex& index, const SplicePlan& plan) const {
  // The backup before the new text is made, from the indexed text where the file still holds it.
  if (auto saved = backupConfig(BackupPath(), index.Text()); !saved) {
    return Fail(Wrap("failed to backup config", saved.error()));
  }
  const SplicedText text = ApplySplice(index, plan);
  const std::vector<std::string_view> pieces = text.Pieces();
  return base::ReplaceFile(configPath, base::Pieces(pieces), kFileMode, index.Text());
}

Status TraefikManager::writeConfig(YamlNode& config, std::string_view previous) const {
  Layout(config);
  auto text = WriteYaml(config, previous.size());
  if (!text) return Fail(text.error());
  if (auto saved = backupConfig(BackupPath()); !saved) {
    return Fail(Wrap("failed to backup config", saved.error()));
  }
  return base::ReplaceFile(configPath, *text, kFileMode, previous);
}

Status TraefikManager::backupConfig(const std::string& backupPath,
                                    std::optional<std::string_view> expected) const {
  // Read again: an editor that does not take the lock may have changed the file since it was
  // parsed, and the backup is to hold what the write replaces.
  auto current = ReadWholeFile(configPath, expected);
  if (!current) return Fail(current.error());
  // The backup holds what the file held, so it never shows more than the file: it takes the
  // file's permission bits and owner on every write, not only when it is made. The copy in place
  // is given them before the new content goes in (a replacement inherits them), and a copy that
  // cannot be given the file's owner is made anew by this process, readable by its owner only.
  const mode_t mode = current->mode & 0777;
  struct stat saved {};
  if (::lstat(backupPath.c_str(), &saved) == 0 && S_ISREG(saved.st_mode)) {
    const bool owned =
        !current->owner ||
        (saved.st_uid == current->owner->first && saved.st_gid == current->owner->second) ||
        ::chown(backupPath.c_str(), current->owner->first, current->owner->second) == 0;
    if (!owned || ::chmod(backupPath.c_str(), mode) != 0) ::unlink(backupPath.c_str());
  }
  const bool fresh = ::lstat(backupPath.c_str(), &saved) != 0;
  const std::string_view bytes = current->known ? *expected : std::string_view(current->bytes);
  TRY(base::ReplaceFile(backupPath, bytes, fresh ? 0600 & mode : mode));
  if (!fresh) return {};
  // Made by this process: the file's owner where it may give it away, and the file's mode.
  if (current->owner &&
      ::chown(backupPath.c_str(), current->owner->first, current->owner->second) != 0) {
    return {};  // stays readable by this process's user only, as made
  }
  if (::chmod(backupPath.c_str(), mode) != 0) {
    const int error = errno;
    return Fail(SystemError("chmod " + backupPath, error));
  }
  return {};
}

}  // namespace tunnelsmith::routes
