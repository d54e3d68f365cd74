#include "internal/health/routes.h"

#include <algorithm>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "internal/health/text.h"
#include "internal/routes/route_check.h"
#include "internal/routes/traefik_manager.h"

namespace tunnelsmith::health {
namespace {

std::string Shown(const std::string& value) {
  return value.empty() ? std::string("nothing") : Quote(value);
}

}  // namespace

RouteFile RouteFile::Read(const std::string& path, std::chrono::milliseconds timeout) {
  return Load(*routes::NewTraefikManager(path, ""), timeout);
}

RouteFile RouteFile::Parse(std::string_view text) {
  auto entries = routes::TraefikFileEntries(text);
  const routes::TraefikManager file("", "");
  RouteFile routes = FromEntries(entries ? std::move(*entries) : std::vector<routes::RouteEntry>{},
                                 file.MissingFrom());
  routes.readName_ = file.ReadName();
  if (!entries) routes.failure_ = entries.error().message();
  return routes;
}

RouteFile RouteFile::Load(routes::RouteStore& store, std::chrono::milliseconds timeout) {
  if (!store.KeepsRoutes()) {
    RouteFile routes;
    routes.keepsNothing_ = true;
    return routes;
  }
  base::Result<std::vector<routes::RouteEntry>> entries = store.ListEntriesWithin(timeout);
  RouteFile routes = FromEntries(entries ? std::move(*entries) : std::vector<routes::RouteEntry>{},
                                 store.MissingFrom());
  routes.readName_ = store.ReadName();
  if (!entries) routes.failure_ = entries.error().message();
  return routes;
}

RouteFile RouteFile::LoadInBackground(routes::RouteStore& store,
                                      std::chrono::milliseconds timeout) {
  RouteFile routes;
  routes.pending_ = std::make_shared<const std::shared_future<RouteFile>>(
      std::async(std::launch::async, [&store, timeout] { return Load(store, timeout); }).share());
  return routes;
}

RouteFile RouteFile::FromEntries(std::vector<routes::RouteEntry> entries, std::string location) {
  RouteFile routes;
  routes.entries_ = std::move(entries);
  routes.byName_.resize(routes.entries_.size());
  for (size_t i = 0; i < routes.byName_.size(); ++i) routes.byName_[i] = i;
  // Stable: where a store lists a name twice, the first is found, as a scan finds it.
  std::ranges::stable_sort(routes.byName_, std::less<>(),
                           [&](size_t i) -> const std::string& { return routes.entries_[i].Name; });
  routes.location_ = std::move(location);
  return routes;
}

std::optional<std::string> RouteFile::Mismatch(std::string_view name, std::string_view domain,
                                               std::string_view backendURL) const {
  return Mismatch(name, domain, backendURL, nullptr);
}

std::optional<std::string> RouteFile::Mismatch(std::string_view name, std::string_view domain,
                                               std::string_view backendURL,
                                               const routes::AccessOptions* access,
                                               std::string_view errorPageURL) const {
  const routes::RouteEntry want =
      access == nullptr ? routes::DeployedEntry(name, domain, backendURL)
                        : routes::DeployedEntry(name, domain, backendURL, *access, errorPageURL);
  return mismatch(want, access != nullptr);
}

std::optional<std::string> RouteFile::Mismatch(const routes::RouteEntry& want) const {
  return mismatch(want, true);
}

std::optional<std::string> RouteFile::mismatch(const routes::RouteEntry& want,
                                               bool middlewares) const {
  if (pending_) return pending_->get().mismatch(want, middlewares);
  if (keepsNothing_) return std::nullopt;
  if (failure_) return Clip(fmt::format("cannot read {}: {}", readName_, *failure_));
  const std::string_view name = want.Name;
  const std::string_view backendURL =
      want.URLs.empty() ? std::string_view() : std::string_view(want.URLs.front());
  // The entries of the name in order; the first of the wanted kind (HTTP or TCP) counts.
  const routes::RouteEntry* entry = nullptr;
  for (auto found =
           std::ranges::lower_bound(byName_, name, std::less<>(),
                                    [&](size_t i) -> std::string_view { return entries_[i].Name; });
       found != byName_.end() && entries_[*found].Name == name; ++found) {
    if (entries_[*found].TCP == want.TCP) {
      entry = &entries_[*found];
      break;
    }
  }
  routes::RouteDifference d = routes::CompareRoute(entry, want);
  if (!middlewares) d.Middlewares = false;
  // The first piece on a request's way that differs: the router, then the service.
  if (d.RouterMissing) {
    return Clip(
        fmt::format("{}router {} is missing from {}", want.TCP ? "TCP " : "", name, location_));
  }
  if (d.Rule) {
    return Clip(
        fmt::format("router {} has rule {}, want {}", name, Shown(entry->Rule), Quote(want.Rule)));
  }
  if (d.ServiceName) {
    return Clip(fmt::format("router {} sends to service {}, want {}", name, Shown(entry->Service),
                            Quote(want.Service)));
  }
  if (d.CertResolver) {
    return Clip(fmt::format("router {} has certificate resolver {}, want {}", name,
                            Shown(entry->CertResolver), Quote(want.CertResolver)));
  }
  if (d.TLS) {
    return Clip(fmt::format("TCP router {} differs in its entry points or TLS mode", name));
  }
  if (d.ServiceMissing) {
    return Clip(
        fmt::format("{}service {} is missing from {}", want.TCP ? "TCP " : "", name, location_));
  }
  if (d.Backend) {
    std::string urls;
    for (const std::string& url : entry->URLs) urls += (urls.empty() ? "" : ", ") + Quote(url);
    return Clip(fmt::format("service {} sends to {}, want {}", name,
                            urls.empty() ? std::string("no server") : urls, Quote(backendURL)));
  }
  if (d.Middlewares) {
    if (entry->Middlewares != want.Middlewares) {
      const auto list = [](const std::vector<std::string>& names) {
        std::string out;
        for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
        return "[" + out + "]";
      };
      return Clip(fmt::format("router {} references middlewares {}, want {}", name,
                              list(entry->Middlewares), list(want.Middlewares)));
    }
    for (const auto& [middleware, fields] : want.MiddlewareFields) {
      const auto found = entry->MiddlewareFields.find(middleware);
      if (found == entry->MiddlewareFields.end()) {
        return Clip(fmt::format("middleware {} is missing from {}", middleware, location_));
      }
      if (found->second != fields) {
        return Clip(fmt::format("middleware {} differs from the record", middleware));
      }
    }
    for (const auto& [middleware, fields] : entry->MiddlewareFields) {
      if (!want.MiddlewareFields.contains(middleware)) {
        return Clip(fmt::format("middleware {} is left over in {}", middleware, location_));
      }
    }
  }
  return std::nullopt;
}

}  // namespace tunnelsmith::health
