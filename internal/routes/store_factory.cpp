#include "internal/routes/store_factory.h"

#include <utility>

#include "internal/base/strings.h"
#include "internal/routes/traefik_manager.h"

namespace tunnelsmith::routes {

base::Result<std::unique_ptr<RouteStore>> NewRouteStore(const StoreSettings& settings) {
  const std::string provider = base::AsciiLower(settings.provider);
  if (provider.empty() || provider == "file") {
    return NewTraefikManager(settings.configPath, settings.hostIP);
  }
  if (provider == "none") return NewNoRouteStore(settings.hostIP);
  if (provider != "redis") {
    return base::Fail("want file, redis or none", base::ErrorKind::kInvalid);
  }
  return NewRedisRouteStore(settings.redis ? settings.redis() : RedisSettings{}, settings.hostIP);
}

std::string TraefikProviderName(std::string_view provider) {
  const std::string word = base::AsciiLower(provider);
  if (word == "redis") return "redis";
  if (word == "none") return "http";
  return "file";
}

}  // namespace tunnelsmith::routes
