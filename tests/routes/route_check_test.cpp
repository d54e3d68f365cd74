// The one record<->route comparison: the doctor and the health checks read the same entries
// through it, so they agree on what is wrong, whichever store holds the routes.
#include "internal/routes/route_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/core/doctor.h"
#include "internal/frpc/frpc_manager.h"
#include "internal/health/routes.h"
#include "internal/routes/redis_route_store.h"
#include "internal/routes/traefik_manager.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith::routes {
namespace {

constexpr const char* kShop = R"(http:
    routers:
        shop:
            rule: Host(`shop.example.com`)
            service: shop
            tls:
                certResolver: letsencrypt
    services:
        shop:
            loadBalancer:
                servers:
                    - url: http://10.0.0.1:20001
)";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

db::Service Shop() {
  db::Service s;
  s.ID = 1;
  s.Name = "shop";
  s.ContainerName = "c1";
  s.Domain = "shop.example.com";
  s.LocalPort = 8080;
  s.RemotePort = 20001;
  s.Status = "active";
  return s;
}

// What the doctor and the health check make of the store's entries for the one service.
struct Verdicts {
  std::vector<std::string> doctor;  // the route findings' lines
  std::optional<std::string> health;
};

Verdicts Judge(RouteStore& store) {
  const db::Service shop = Shop();
  core::Reading reading;
  reading.Services = {shop};
  reading.Ports[shop.RemotePort] = {.Port = shop.RemotePort,
                                    .Status = std::string(db::kPortUsed),
                                    .ServiceName = shop.Name,
                                    .ContainerName = shop.ContainerName,
                                    .Domain = shop.Domain};
  auto entries = store.ListEntries();
  EXPECT_TRUE(entries) << entries.error().message();
  reading.Routes = entries ? *entries : std::vector<RouteEntry>{};
  const auto frpc = frpc::NewFRPCManager(nullptr, "192.0.2.1", 7000, "tok", "");
  Verdicts v;
  for (const core::Finding& f : core::Diagnose(reading, store, *frpc)) {
    if (f.Kind == core::FindingKind::kRouteMissing || f.Kind == core::FindingKind::kRouteDiffers) {
      v.doctor.push_back(core::FindingLine(f));
    }
  }
  v.health = health::RouteFile::Load(store, std::chrono::seconds(1))
                 .Mismatch(shop.Name, shop.Domain, store.BackendURL(shop.RemotePort));
  return v;
}

TEST(RouteCheckTest, NamesWhatDiffersFromTheDeployedEntries) {
  const RouteEntry want = DeployedEntry("shop", "shop.example.com", "http://10.0.0.1:20001");
  EXPECT_TRUE(CompareRoute(&want, want).Matches());
  const RouteDifference none = CompareRoute(nullptr, want);
  EXPECT_TRUE(none.RouterMissing && none.ServiceMissing);
  EXPECT_FALSE(none.Rule || none.ServiceName || none.CertResolver || none.Backend);
  RouteEntry moved = want;
  moved.URLs = {"http://10.0.0.1:20002"};
  const RouteDifference backend = CompareRoute(&moved, want);
  EXPECT_TRUE(backend.Backend);
  EXPECT_FALSE(backend.RouterMissing || backend.ServiceMissing || backend.Rule);
}

TEST(RouteCheckTest, DoctorAndHealthAgreeOnTheTraefikFile) {
  testing::TempDir dir;
  const std::string path = dir.Write("traefik.yml", kShop);
  TraefikManager file(path, "10.0.0.1");
  Verdicts v = Judge(file);
  EXPECT_TRUE(v.doctor.empty());
  EXPECT_EQ(v.health, std::nullopt);

  // A null router is no router: both say it is missing.
  dir.Write("traefik.yml", Replace(kShop,
                                   "        shop:\n            rule: Host(`shop.example.com`)\n"
                                   "            service: shop\n            tls:\n"
                                   "                certResolver: letsencrypt\n",
                                   "        shop: null\n"));
  v = Judge(file);
  EXPECT_EQ(v.doctor, std::vector<std::string>{
                          "route-missing shop: no router for shop; fix: write the router and "
                          "service from the record"});
  EXPECT_EQ(v.health, "router shop is missing from the Traefik file");

  // A changed backend: both name the backend.
  dir.Write("traefik.yml", Replace(kShop, ":20001", ":20002"));
  v = Judge(file);
  EXPECT_EQ(v.doctor, std::vector<std::string>{
                          "route-differs shop: the backend of shop differs from the record; "
                          "fix: write the router and service from the record"});
  EXPECT_EQ(v.health,
            "service shop sends to \"http://10.0.0.1:20002\", want \"http://10.0.0.1:20001\"");
}

TEST(RouteCheckTest, DoctorAndHealthAgreeOnRedis) {
  testing::RedisServer redis;
  auto store = NewRedisRouteStore({.addr = redis.Address()}, "10.0.0.1");
  ASSERT_TRUE(store->AddService("shop", "shop.example.com", 20001));
  Verdicts v = Judge(*store);
  EXPECT_TRUE(v.doctor.empty());
  EXPECT_EQ(v.health, std::nullopt);

  // Redis cannot hold a null router: a router without keys is none, for both.
  redis.Del("traefik/http/routers/shop/rule");
  redis.Del("traefik/http/routers/shop/service");
  redis.Del("traefik/http/routers/shop/tls/certResolver");
  v = Judge(*store);
  EXPECT_EQ(v.doctor, std::vector<std::string>{
                          "route-missing shop: no router for shop; fix: write the router and "
                          "service from the record"});
  EXPECT_EQ(v.health, "router shop is missing from " + store->Location());

  ASSERT_TRUE(store->AddService("shop", "shop.example.com", 20001));
  redis.Set("traefik/http/services/shop/loadBalancer/servers/0/url", "http://10.0.0.1:20002");
  v = Judge(*store);
  EXPECT_EQ(v.doctor, std::vector<std::string>{
                          "route-differs shop: the backend of shop differs from the record; "
                          "fix: write the router and service from the record"});
  EXPECT_EQ(v.health,
            "service shop sends to \"http://10.0.0.1:20002\", want \"http://10.0.0.1:20001\"");
}

// The access middlewares are part of the comparison, in every store: one removed or changed by
// hand, or one left over, is named by both.
TEST(RouteCheckTest, DoctorAndHealthAgreeOnAccessMiddlewares) {
  const db::Service shop = Shop();
  AccessOptions access;
  access.Headers = HeadersOption{};
  access.RateLimit = RateLimitOption{.Average = 10, .Burst = 10};
  testing::RedisServer redis;
  auto store = NewRedisRouteStore({.addr = redis.Address()}, "10.0.0.1");
  const auto judge = [&](const AccessOptions& want) {
    core::Reading reading;
    reading.Services = {shop};
    reading.Ports[shop.RemotePort] = {.Port = shop.RemotePort,
                                      .Status = std::string(db::kPortUsed),
                                      .ServiceName = shop.Name,
                                      .ContainerName = shop.ContainerName,
                                      .Domain = shop.Domain};
    reading.Routes = *store->ListEntries();
    reading.Access = {{shop.ID, want}};
    const auto frpc = frpc::NewFRPCManager(nullptr, "192.0.2.1", 7000, "tok", "");
    Verdicts v;
    for (const core::Finding& f : core::Diagnose(reading, *store, *frpc)) {
      if (f.Kind == core::FindingKind::kRouteDiffers) v.doctor.push_back(core::FindingLine(f));
    }
    v.health = health::RouteFile::Load(*store, std::chrono::seconds(1))
                   .Mismatch(shop.Name, shop.Domain, store->BackendURL(shop.RemotePort), &want);
    return v;
  };
  const std::string differs =
      "route-differs shop: the access middleware list of shop differs from the record; fix: "
      "write the router and service from the record";
  ASSERT_TRUE(store->AddServiceWithAccess("shop", "shop.example.com", 20001, access));
  Verdicts v = judge(access);
  EXPECT_TRUE(v.doctor.empty());
  EXPECT_EQ(v.health, std::nullopt);

  redis.Del("traefik/http/middlewares/shop-headers/headers/frameDeny");
  redis.Del("traefik/http/middlewares/shop-headers/headers/contentTypeNosniff");
  redis.Del("traefik/http/middlewares/shop-headers/headers/referrerPolicy");
  redis.Del("traefik/http/middlewares/shop-headers/headers/stsSeconds");
  redis.Del("traefik/http/middlewares/shop-headers/headers/stsIncludeSubdomains");
  v = judge(access);
  EXPECT_EQ(v.doctor, std::vector<std::string>{differs});
  EXPECT_EQ(v.health, "middleware shop-headers is missing from " + store->Location());

  ASSERT_TRUE(store->AddServiceWithAccess("shop", "shop.example.com", 20001, access));
  redis.Set("traefik/http/middlewares/shop-ratelimit/rateLimit/average", "1000");
  v = judge(access);
  EXPECT_EQ(v.doctor, std::vector<std::string>{differs});
  EXPECT_EQ(v.health, "middleware shop-ratelimit differs from the record");

  // The router no longer references them: the service's options are not in force.
  ASSERT_TRUE(store->AddService("shop", "shop.example.com", 20001));
  v = judge(access);
  EXPECT_EQ(v.doctor, std::vector<std::string>{differs});
  EXPECT_EQ(v.health, "router shop references middlewares [], want [shop-ratelimit, shop-headers]");
  // Options removed from the record while the store still has them: left over.
  ASSERT_TRUE(store->AddServiceWithAccess("shop", "shop.example.com", 20001, access));
  redis.Del("traefik/http/routers/shop/middlewares/0");
  redis.Del("traefik/http/routers/shop/middlewares/1");
  v = judge({});
  EXPECT_EQ(v.doctor, std::vector<std::string>{differs});
  EXPECT_EQ(v.health, "middleware shop-headers is left over in " + store->Location());
}

}  // namespace
}  // namespace tunnelsmith::routes
