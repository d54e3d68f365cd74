#include "internal/web/traefik_config.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>

#include "internal/base/json_text.h"
#include "internal/routes/route_store.h"
#include "internal/yaml/natural_order.h"

namespace tunnelsmith::web {
namespace {

void AppendKey(std::string& out, std::string_view key) {
  base::AppendJsonString(out, key);
  out += ':';
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "tcp":{...} of the TLS services' entries.
void AppendTCP(std::string& out, const std::vector<routes::RouteEntry>& entries) {
  out += R"(,"tcp":{"routers":{)";
  for (size_t i = 0; i < entries.size(); ++i) {
    const routes::RouteEntry& e = entries[i];
    if (i > 0) out += ',';
    AppendKey(out, e.Name);
    out += R"({"entryPoints":[)";
    for (size_t p = 0; p < e.EntryPoints.size(); ++p) {
      if (p > 0) out += ',';
      base::AppendJsonString(out, e.EntryPoints[p]);
    }
    out += R"(],"rule":)";
    base::AppendJsonString(out, e.Rule);
    out += R"(,"service":)";
    base::AppendJsonString(out, e.Service);
    if (e.Passthrough) {
      out += R"(,"tls":{"passthrough":true}})";
    } else {
      out += R"(,"tls":{"certResolver":)";
      base::AppendJsonString(out, e.CertResolver);
      out += "}}";
    }
  }
  out += R"(},"services":{)";
  for (size_t i = 0; i < entries.size(); ++i) {
    const routes::RouteEntry& e = entries[i];
    if (i > 0) out += ',';
    AppendKey(out, e.Name);
    out += R"({"loadBalancer":{"servers":[)";
    for (size_t u = 0; u < e.URLs.size(); ++u) {
      if (u > 0) out += ',';
      out += R"({"address":)";
      base::AppendJsonString(out, e.URLs[u]);
      out += '}';
    }
    out += "]}}";
  }
  out += "}}";
}

void AppendValue(std::string& out, const routes::MiddlewareValue& value) {
  using Kind = routes::MiddlewareValue::Kind;
  switch (value.kind) {
    case Kind::kText:
      base::AppendJsonString(out, value.scalar);
      return;
    case Kind::kNumber:
    case Kind::kBool:
      out += value.scalar;
      return;
    case Kind::kList:
      out += '[';
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ',';
        AppendValue(out, value.items[i]);
      }
      out += ']';
      return;
    case Kind::kMap:
      out += '{';
      for (size_t i = 0; i < value.members.size(); ++i) {
        if (i > 0) out += ',';
        AppendKey(out, value.members[i].first);
        AppendValue(out, value.members[i].second);
      }
      out += '}';
      return;
  }
}

}  // namespace

std::string TraefikConfigJson(std::vector<db::Service> services, const routes::RouteStore& routes) {
  return TraefikConfigJson(std::move(services), routes, {});
}

std::string TraefikConfigJson(std::vector<db::Service> services, const routes::RouteStore& routes,
                              const std::map<uint64_t, routes::AccessOptions>& access,
                              const std::map<uint64_t, db::ServiceProtocol>& protocols) {
  // Pointers sorted rather than the records moved about (the names are unique, so the order is
  // the same).
  std::vector<const db::Service*> sorted;
  sorted.reserve(services.size());
  for (const db::Service& s : services) sorted.push_back(&s);
  std::ranges::sort(sorted, [](const db::Service* a, const db::Service* b) {
    return yaml::NaturalLess(a->Name, b->Name);
  });
  std::vector<routes::RouteEntry> entries;
  std::vector<routes::Middleware> middlewares;
  std::vector<routes::RouteEntry> tcpEntries;
  entries.reserve(services.size());
  const bool errorPage = !routes.ErrorPageURL().empty();
  for (const db::Service* service : sorted) {
    const db::Service& s = *service;
    const db::ServiceProtocol protocol = db::ProtocolOf(protocols, s.ID);
    if (protocol.IsRaw()) continue;
    if (protocol.IsTLS()) {
      tcpEntries.push_back(routes.ExpectedEntry(routes::RouteSpec{
          .Name = s.Name,
          .Domain = s.Domain,
          .RemotePort = s.RemotePort,
          .TLS = true,
          .Passthrough = db::Normalized(protocol).TLSMode == db::kTLSPassthrough}));
      continue;
    }
    entries.push_back(routes.ExpectedEntry(s.Name, s.Domain, s.RemotePort));
    entries.back().Middlewares.clear();
    const auto options = access.find(s.ID);
    if (options == access.end() && !errorPage) continue;
    for (routes::Middleware& m : routes.MiddlewaresOf(
             s.Name, options == access.end() ? routes::AccessOptions{} : options->second)) {
      entries.back().Middlewares.push_back(m.Name);
      middlewares.push_back(std::move(m));
    }
  }
  // The services: one per stored service, and the error pages' beside them in the same order.
  std::vector<const routes::RouteEntry*> backends;
  for (const routes::RouteEntry& e : entries) backends.push_back(&e);
  const routes::RouteEntry errorPages{.Name = std::string(routes::kErrorPageService),
                                      .HasService = true,
                                      .URLs = {routes.ErrorPageURL()}};
  if (errorPage && !entries.empty()) {
    backends.insert(std::ranges::upper_bound(backends, errorPages.Name, yaml::NaturalLess,
                                             [](const routes::RouteEntry* e) -> const std::string& {
                                               return e->Name;
                                             }),
                    &errorPages);
  }

  std::string out;
  out.reserve(64 + entries.size() * 200);
  out += R"({"http":{"routers":{)";
  for (size_t i = 0; i < entries.size(); ++i) {
    const routes::RouteEntry& e = entries[i];
    if (i > 0) out += ',';
    AppendKey(out, e.Name);
    out += R"({"rule":)";
    base::AppendJsonString(out, e.Rule);
    out += R"(,"service":)";
    base::AppendJsonString(out, e.Service);
    out += R"(,"tls":{"certResolver":)";
    base::AppendJsonString(out, e.CertResolver);
    out += '}';
    if (!e.Middlewares.empty()) {
      out += R"(,"middlewares":[)";
      for (size_t m = 0; m < e.Middlewares.size(); ++m) {
        if (m > 0) out += ',';
        base::AppendJsonString(out, e.Middlewares[m]);
      }
      out += ']';
    }
    out += '}';
  }
  out += R"(},"services":{)";
  for (size_t i = 0; i < backends.size(); ++i) {
    const routes::RouteEntry& e = *backends[i];
    if (i > 0) out += ',';
    AppendKey(out, e.Name);
    out += R"({"loadBalancer":{"servers":[)";
    for (size_t u = 0; u < e.URLs.size(); ++u) {
      if (u > 0) out += ',';
      out += R"({"url":)";
      base::AppendJsonString(out, e.URLs[u]);
      out += '}';
    }
    out += "]}}";
  }
  out += '}';
  if (!middlewares.empty()) {
    out += R"(,"middlewares":{)";
    for (size_t i = 0; i < middlewares.size(); ++i) {
      if (i > 0) out += ',';
      AppendKey(out, middlewares[i].Name);
      AppendValue(out, middlewares[i].Value);
    }
    out += '}';
  }
  out += '}';
  if (!tcpEntries.empty()) AppendTCP(out, tcpEntries);
  out += '}';
  return out;
}

std::string EntityTag(std::string_view body) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : body) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("\"{:016x}\"", hash);
}

bool NoneMatchNames(std::string_view ifNoneMatch, std::string_view tag) {
  while (!ifNoneMatch.empty()) {
    const size_t comma = ifNoneMatch.find(',');
    std::string_view item = Trimmed(ifNoneMatch.substr(0, comma));
    ifNoneMatch = comma == std::string_view::npos ? "" : ifNoneMatch.substr(comma + 1);
    if (item == "*") return true;
    // If-None-Match compares weakly: W/"x" names the same body as "x".
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == tag) return true;
  }
  return false;
}

bool IsLoopbackClient(std::string_view remoteAddr) {
  std::string host;
  if (remoteAddr.starts_with('[')) {
    const size_t close = remoteAddr.find(']');
    if (close == std::string_view::npos) return false;
    host = remoteAddr.substr(1, close - 1);
  } else {
    host = remoteAddr.substr(0, remoteAddr.rfind(':'));
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace tunnelsmith::web
