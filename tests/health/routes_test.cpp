// The route probe over Traefik files as deployments and operators leave them.
#include "internal/health/routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/routes/redis_route_store.h"
#include "internal/routes/route_check.h"
#include "internal/routes/traefik_manager.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith::health {
namespace {

constexpr const char* kShop = R"(http:
    routers:
        shop:
            rule: Host(`shop.example.com`)
            service: shop
            tls:
                certResolver: letsencrypt
            middlewares:
                - auth
    services:
        shop:
            loadBalancer:
                servers:
                    - url: http://10.0.0.1:20001
                passHostHeader: true
)";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(RouteFileTest, MismatchNamesWhatDiffersFromADeployment) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> mismatch;
  };
  const std::string shop = kShop;
  const Case cases[] = {
      {"as deployed, with keys an operator added", shop, std::nullopt},
      {"no router",
       Replace(shop, "        shop:\n            rule", "        blog:\n            rule"),
       "router shop is missing from the Traefik file"},
      {"other rule", Replace(shop, "Host(`shop.example.com`)", "Host(`evil.example.com`)"),
       "router shop has rule \"Host(`evil.example.com`)\", want \"Host(`shop.example.com`)\""},
      {"other service", Replace(shop, "service: shop", "service: blog"),
       "router shop sends to service \"blog\", want \"shop\""},
      {"no resolver", Replace(shop, "                certResolver: letsencrypt\n", ""),
       "router shop has certificate resolver nothing, want \"letsencrypt\""},
      {"no service", Replace(shop, "    services:\n        shop:", "    services:\n        blog:"),
       "service shop is missing from the Traefik file"},
      {"other backend", Replace(shop, ":20001", ":20002"),
       "service shop sends to \"http://10.0.0.1:20002\", want \"http://10.0.0.1:20001\""},
      {"a second backend",
       Replace(shop, "- url: http://10.0.0.1:20001\n",
               "- url: http://10.0.0.1:20001\n                    - url: http://10.0.0.9:80\n"),
       "service shop sends to \"http://10.0.0.1:20001\", \"http://10.0.0.9:80\", want "
       "\"http://10.0.0.1:20001\""},
      {"empty file", "", "router shop is missing from the Traefik file"},
      {"not YAML", "http: [", "cannot read the Traefik file: yaml: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got =
        RouteFile::Parse(c.file).Mismatch("shop", "shop.example.com", "http://10.0.0.1:20001");
    if (!c.mismatch) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->substr(0, c.mismatch->size()), *c.mismatch);
    }
  }
}

TEST(RouteFileTest, AnUnreadableFileIsReportedForEveryService) {
  const RouteFile routes = RouteFile::Read("/nonexistent/traefik.yml", std::chrono::seconds(1));
  EXPECT_EQ(routes.Mismatch("shop", "shop.example.com", "http://10.0.0.1:20001"),
            "cannot read the Traefik file: open /nonexistent/traefik.yml: no such file or "
            "directory");
}

// Each service finds its own entries among many, whatever order the store lists them in.
TEST(RouteFileTest, EveryServiceFindsItsOwnEntriesAmongMany) {
  std::vector<routes::RouteEntry> entries;
  for (const char* name : {"web10", "web2", "web1", "w", "web"}) {
    entries.push_back(routes::DeployedEntry(name, std::string(name) + ".example.com",
                                            std::string("http://10.0.0.1:2") + name));
  }
  const RouteFile routes = RouteFile::FromEntries(entries, "the store");
  for (const routes::RouteEntry& e : entries) {
    EXPECT_EQ(routes.Mismatch(e.Name, e.Name + ".example.com", e.URLs.front()), std::nullopt)
        << e.Name;
  }
  EXPECT_EQ(routes.Mismatch("web", "web.example.com", "http://10.0.0.1:2web1"),
            "service web sends to \"http://10.0.0.1:2web\", want \"http://10.0.0.1:2web1\"");
  EXPECT_EQ(routes.Mismatch("we", "we.example.com", "http://10.0.0.1:2we"),
            "router we is missing from the store");
}

// Read beside a round's first probes, the routes answer every lookup as a reading before the
// round does, from any number of checks at once, copies included.
TEST(RouteFileTest, RoutesReadInTheBackgroundAnswerAsRoutesReadFirst) {
  const testing::TempDir dir;
  const std::string shop = kShop;
  struct Case {
    const char* name;
    std::string path;  // of the Traefik file; empty: a store that keeps no routes
  };
  const Case cases[] = {
      {"as deployed", dir.Write("good.yml", shop)},
      {"other backend", dir.Write("moved.yml", Replace(shop, ":20001", ":20002"))},
      {"not YAML", dir.Write("broken.yml", "http: [")},
      {"no file", dir.File("missing.yml")},
      {"keeps nothing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<routes::RouteStore> store;
    if (c.path.empty()) {
      store = routes::NewNoRouteStore("10.0.0.1");
    } else {
      store = routes::NewTraefikManager(c.path, "10.0.0.1");
    }
    const auto lookup = [](const RouteFile& routes) {
      return routes.Mismatch("shop", "shop.example.com", "http://10.0.0.1:20001");
    };
    const auto want = lookup(RouteFile::Load(*store, std::chrono::seconds(1)));
    const RouteFile background = RouteFile::LoadInBackground(*store, std::chrono::seconds(1));
    const RouteFile copy = background;
    std::vector<std::optional<std::string>> got(8);
    {
      std::vector<std::jthread> checks;
      for (size_t i = 0; i < got.size(); ++i) {
        checks.emplace_back([&, i] { got[i] = lookup(i % 2 == 0 ? background : copy); });
      }
    }
    for (const auto& one : got) EXPECT_EQ(one, want);
  }
}

// The other stores are read through their own interface; their entries are held to the same
// rules, and a store that keeps nothing passes every check.
TEST(RouteFileTest, OtherStoresAreReadThroughTheirEntries) {
  testing::RedisServer redis;
  auto store = routes::NewRedisRouteStore({.addr = redis.Address()}, "10.0.0.1");
  ASSERT_TRUE(store->AddService("shop", "shop.example.com", 20001));
  const std::string location = store->Location();
  auto mismatch = [&] {
    return RouteFile::Load(*store, std::chrono::seconds(1))
        .Mismatch("shop", "shop.example.com", "http://10.0.0.1:20001");
  };
  EXPECT_EQ(mismatch(), std::nullopt);
  redis.Set("traefik/http/services/shop/loadBalancer/servers/0/url", "http://10.0.0.1:20002");
  EXPECT_EQ(mismatch(),
            "service shop sends to \"http://10.0.0.1:20002\", want \"http://10.0.0.1:20001\"");
  redis.Del("traefik/http/routers/shop/tls/certResolver");
  EXPECT_EQ(mismatch(), "router shop has certificate resolver nothing, want \"letsencrypt\"");
  redis.Del("traefik/http/routers/shop/rule");
  redis.Del("traefik/http/routers/shop/service");
  EXPECT_EQ(mismatch(), "router shop is missing from " + location);
  redis.Stop();
  const auto down = mismatch();
  ASSERT_TRUE(down);
  EXPECT_EQ(down->rfind("cannot read the routes: Redis at " + redis.Address(), 0), 0u) << *down;

  auto none = routes::NewNoRouteStore("10.0.0.1");
  EXPECT_EQ(RouteFile::Load(*none, std::chrono::seconds(1))
                .Mismatch("shop", "shop.example.com", "http://10.0.0.1:20001"),
            std::nullopt);
}

}  // namespace
}  // namespace tunnelsmith::health
