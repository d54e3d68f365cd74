#include "internal/health/routes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/base/error.h"
#include "internal/health/text.h"
#include "internal/routes/traefik_manager.h"
#include "internal/yaml/yaml_reader.h"

namespace tunnelsmith::health {
namespace {

using yaml::YamlKind;
using yaml::YamlNode;

const YamlNode* Child(const YamlNode* node, std::string_view key) {
  if (node == nullptr || node->kind != YamlKind::kMapping) return nullptr;
  return node->Find(key);
}

// A scalar's text, or nothing for a missing value or a collection.
std::optional<std::string> Scalar(const YamlNode* node) {
  if (node == nullptr || !node->IsScalar()) return std::nullopt;
  return node->text;
}

std::string Shown(const std::optional<std::string>& value) {
  return value ? Quote(*value) : std::string("nothing");
}

}  // namespace

RouteFile RouteFile::Read(const std::string& path, std::chrono::milliseconds timeout) {
  RouteFile routes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    routes.failure_ = base::SystemError("open " + path, errno).message();
    return routes;
  }
  // Writers hold an exclusive lock while they rewrite the file; wait for them, but not forever.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) break;  // unlockable: read as it is
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      routes.failure_ = fmt::format("the Traefik file {} stayed locked by a writer", path);
      return routes;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) routes.failure_ = base::SystemError("read " + path, errno).message();
    break;
  }
  ::close(fd);
  if (routes.failure_) return routes;
  return Parse(text);
}

RouteFile RouteFile::Parse(std::string_view text) {
  RouteFile routes;
  auto tree = yaml::ReadYaml(text);
  if (!tree) {
    routes.failure_ = tree.error().message();
  } else {
    routes.root_ = std::move(*tree);
  }
  return routes;
}

RouteFile RouteFile::Load(routes::RouteStore& store, std::chrono::milliseconds timeout) {
  if (const auto* file = dynamic_cast<const routes::TraefikManager*>(&store)) {
    return Read(file->ConfigPath(), timeout);
  }
  if (!store.KeepsRoutes()) {
    RouteFile routes;
    routes.keepsNothing_ = true;
    return routes;
  }
  base::Result<std::vector<routes::RouteEntry>> entries = store.ListEntries();
  if (!entries) {
    RouteFile routes = FromEntries({}, store.Location());
    routes.failure_ = entries.error().message();
    return routes;
  }
  return FromEntries(std::move(*entries), store.Location());
}

RouteFile RouteFile::FromEntries(std::vector<routes::RouteEntry> entries, std::string location) {
  RouteFile routes;
  routes.fromStore_ = true;
  routes.entries_ = std::move(entries);
  routes.location_ = std::move(location);
  return routes;
}

std::optional<std::string> RouteFile::Mismatch(const routes::RouteEntry* entry,
                                               std::string_view name, std::string_view domain,
                                               std::string_view backendURL) const {
  if (failure_) return Clip(fmt::format("cannot read the routes: {}", *failure_));
  auto shown = [](const std::string& value) {
    return value.empty() ? std::string("nothing") : Quote(value);
  };
  if (entry == nullptr || !entry->HasRouter) {
    return Clip(fmt::format("router {} is missing from {}", name, location_));
  }
  const std::string rule = routes::RouteStore::HostRule(domain);
  if (entry->Rule != rule) {
    return Clip(
        fmt::format("router {} has rule {}, want {}", name, shown(entry->Rule), Quote(rule)));
  }
  if (entry->Service != name) {
    return Clip(fmt::format("router {} sends to service {}, want {}", name, shown(entry->Service),
                            Quote(name)));
  }
  const std::string resolver(routes::kCertResolver);
  if (entry->CertResolver != resolver) {
    return Clip(fmt::format("router {} has certificate resolver {}, want {}", name,
                            shown(entry->CertResolver), Quote(resolver)));
  }
  if (!entry->HasService) {
    return Clip(fmt::format("service {} is missing from {}", name, location_));
  }
  if (entry->URLs.size() != 1 || entry->URLs.front() != backendURL) {
    std::string found;
    for (const std::string& url : entry->URLs) found += (found.empty() ? "" : ", ") + Quote(url);
    return Clip(fmt::format("service {} sends to {}, want {}", name,
                            found.empty() ? std::string("no server") : found, Quote(backendURL)));
  }
  return std::nullopt;
}

std::optional<std::string> RouteFile::Mismatch(std::string_view name, std::string_view domain,
                                               std::string_view backendURL) const {
  if (keepsNothing_) return std::nullopt;
  if (fromStore_) {
    const auto entry = std::ranges::find(entries_, name, &routes::RouteEntry::Name);
    return Mismatch(entry == entries_.end() ? nullptr : &*entry, name, domain, backendURL);
  }
  if (failure_) return Clip(fmt::format("cannot read the Traefik file: {}", *failure_));
  const YamlNode* http = Child(&root_, "http");
  const YamlNode* router = Child(Child(http, "routers"), name);
  if (router == nullptr || router->kind != YamlKind::kMapping) {
    return Clip(fmt::format("router {} is missing from the Traefik file", name));
  }
  const std::string rule = routes::RouteStore::HostRule(domain);
  if (auto found = Scalar(router->Find("rule")); found != rule) {
    return Clip(fmt::format("router {} has rule {}, want {}", name, Shown(found), Quote(rule)));
  }
  if (auto found = Scalar(router->Find("service")); found != name) {
    return Clip(
        fmt::format("router {} sends to service {}, want {}", name, Shown(found), Quote(name)));
  }
  const std::string resolver(routes::kCertResolver);
  if (auto found = Scalar(Child(router->Find("tls"), "certResolver")); found != resolver) {
    return Clip(fmt::format("router {} has certificate resolver {}, want {}", name, Shown(found),
                            Quote(resolver)));
  }
  const YamlNode* service = Child(Child(http, "services"), name);
  if (service == nullptr || service->kind != YamlKind::kMapping) {
    return Clip(fmt::format("service {} is missing from the Traefik file", name));
  }
  const YamlNode* servers = Child(service->Find("loadBalancer"), "servers");
  std::vector<std::string> urls;
  if (servers != nullptr && servers->kind == YamlKind::kSequence) {
    for (const YamlNode& server : servers->items) {
      urls.push_back(Scalar(Child(&server, "url")).value_or(""));
    }
  }
  if (urls.size() != 1 || urls.front() != backendURL) {
    std::string found;
    for (const std::string& url : urls) found += (found.empty() ? "" : ", ") + Quote(url);
    return Clip(fmt::format("service {} sends to {}, want {}", name,
                            found.empty() ? std::string("no server") : found, Quote(backendURL)));
  }
  return std::nullopt;
}

}  // namespace tunnelsmith::health
