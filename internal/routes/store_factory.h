// Which route store the settings name, and how Traefik names its provider: the one place that
// knows which store is configured. The settings are read by the caller (cmd/); Redis's only
// when Redis is named, so that their checks do not fail a host that uses the file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/routes/redis_route_store.h"
#include "internal/routes/route_store.h"

namespace tunnelsmith::routes {

struct StoreSettings {
  std::string provider{};    // traefik.provider, in any case: "file" or empty, "redis", "none"
  std::string configPath{};  // the Traefik file (traefik.config_path)
  std::string hostIP{};      // where backends are reached (traefik.host_ip)
  std::function<RedisSettings()> redis{};  // called only for "redis"
};

// The store `settings.provider` names: the Traefik file, Redis, or the store that keeps nothing.
// Any other provider: "want file, redis or none" (kInvalid).
base::Result<std::unique_ptr<RouteStore>> NewRouteStore(const StoreSettings& settings);

// How Traefik's API names the provider of the routes (routers "NAME@file"): "file" (also for a
// provider NewRouteStore refuses), "redis", or "http" for none (Traefik polls GET /api/traefik).
std::string TraefikProviderName(std::string_view provider);

}  // namespace tunnelsmith::routes
