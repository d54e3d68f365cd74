// The Redis route store against a real redis-server: the keys it writes and removes, what it
// reads back, the conflicts it refuses, and how it behaves when Redis restarts, is down or is
// silent.
#include "internal/routes/redis_route_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "tests/support/held_port.h"
#include "tests/support/redis_server.h"

namespace tunnelsmith::routes {
namespace {

using Keys = std::map<std::string, std::string>;
using testing::RedisServer;

// The four keys a deployment of `name` (domain NAME.example.com) on `port` writes under `root`.
Keys RouteKeys(const std::string& name, int port, const std::string& root = "traefik") {
  return {{root + "/http/routers/" + name + "/rule", "Host(`" + name + ".example.com`)"},
          {root + "/http/routers/" + name + "/service", name},
          {root + "/http/routers/" + name + "/tls/certResolver", "letsencrypt"},
          {root + "/http/services/" + name + "/loadBalancer/servers/0/url",
           "http://10.0.0.1:" + std::to_string(port)}};
}

Keys Merged(std::initializer_list<Keys> parts) {
  Keys all;
  for (const Keys& part : parts) all.insert(part.begin(), part.end());
  return all;
}

std::string Outcome(const base::Status& s) { return s ? "ok" : s.error().message(); }

class RedisRouteStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<RedisRouteStore> Store(RedisSettings settings = {}) {
    if (settings.addr.empty()) settings.addr = redis_.Address();
    return NewRedisRouteStore(std::move(settings), "10.0.0.1");
  }
  base::Status Add(RouteStore& store, const std::string& name, int port) {
    return store.AddService(name, name + ".example.com", port);
  }

  RedisServer redis_;
  std::unique_ptr<RedisRouteStore> store_ = Store();
};

TEST_F(RedisRouteStoreTest, WritesTraefiksKeysAndRemovesExactlyThose) {
  // Keys of others: another router, a middleware, and a hand-made key under another name's prefix.
  const Keys others = {{"traefik/http/routers/web2/rule", "Host(`web2.example.com`)"},
                       {"traefik/http/middlewares/auth/basicAuth/users/0", "u:x"},
                       {"other/http/routers/web/rule", "Host(`x.example.com`)"}};
  for (const auto& [key, value] : others) redis_.Set(key, value);

  ASSERT_EQ(Outcome(Add(*store_, "web", 20001)), "ok");
  EXPECT_EQ(redis_.Keys(), Merged({others, RouteKeys("web", 20001)}));

  // Adding again replaces the entry whole: a second server and a hand-added router key go.
  redis_.Set("traefik/http/services/web/loadBalancer/servers/1/url", "http://evil:1");
  redis_.Set("traefik/http/routers/web/middlewares/0", "auth");
  ASSERT_EQ(Outcome(Add(*store_, "web", 20002)), "ok");
  EXPECT_EQ(redis_.Keys(), Merged({others, RouteKeys("web", 20002)}));

  // A key that a later hand edit adds is not among the four and stays.
  redis_.Set("traefik/http/routers/web/entryPoints/0", "websecure");
  ASSERT_EQ(Outcome(store_->RemoveService("web")), "ok");
  EXPECT_EQ(redis_.Keys(),
            Merged({others, {{"traefik/http/routers/web/entryPoints/0", "websecure"}}}));
  EXPECT_EQ(Outcome(store_->RemoveService("never-added")), "ok");
}

TEST_F(RedisRouteStoreTest, RemovesIfBackendOnlyWhileTheKeysAreThatDeploymentsOwn) {
  ASSERT_TRUE(Add(*store_, "web", 20001));
  // Another deployment of the name wrote its own backend meanwhile: its keys stay.
  auto removed = store_->RemoveServiceIfBackend("web", store_->BackendURL(20009));
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(*removed);
  EXPECT_EQ(redis_.Keys(), RouteKeys("web", 20001));

  removed = store_->RemoveServiceIfBackend("web", store_->BackendURL(20001));
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(redis_.Keys(), Keys{});
}

TEST_F(RedisRouteStoreTest, ReadsBackWhatItAndOthersWrote) {
  ASSERT_TRUE(Add(*store_, "app10", 20010));
  ASSERT_TRUE(Add(*store_, "app2", 20002));
  // Written by hand: a router without a service, a service with two servers and no router.
  redis_.Set("traefik/http/routers/manual/rule", "Host(`m.example.com`) || Host(`n.example.com`)");
  redis_.Set("traefik/http/services/pool/loadBalancer/servers/1/url", "http://b:2");
  redis_.Set("traefik/http/services/pool/loadBalancer/servers/0/url", "http://a:1");

  auto entries = store_->ListEntries();
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_THAT(
      *entries,
      ::testing::ElementsAre(
          store_->ExpectedEntry("app2", "app2.example.com", 20002),
          store_->ExpectedEntry("app10", "app10.example.com", 20010),
          RouteEntry{.Name = "manual",
                     .HasRouter = true,
                     .Rule = "Host(`m.example.com`) || Host(`n.example.com`)"},
          RouteEntry{.Name = "pool", .HasService = true, .URLs = {"http://a:1", "http://b:2"}}));

  auto one = store_->ReadEntry("app2");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, store_->ExpectedEntry("app2", "app2.example.com", 20002));
  auto none = store_->ReadEntry("app");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(RedisRouteStoreTest, RefusesRoutesThatWouldTakeOverOthersOrBreakTheKeyLayout) {
  ASSERT_TRUE(Add(*store_, "web", 20001));
  redis_.Set("traefik/http/services/pool/loadBalancer/servers/0/url", "http://a:1");
  redis_.Set("traefik/http/routers/manual/rule", "Host(`Shop.Example.com`) && PathPrefix(`/`)");
  const std::string in = " in Redis at " + redis_.Address() + " (db 0, root key traefik)";
  const struct {
    std::string name, domain, want;
  } cases[] = {
      {"web", "new.example.com", "Traefik router web already exists" + in},
      {"pool", "new.example.com", "Traefik service pool already exists" + in},
      {"new", "shop.example.COM",
       "domain shop.example.COM is already used by Traefik router "
       "manual" +
           in},
      {"new", "web.example.com",
       "domain web.example.com is already used by Traefik router web" + in},
      {"web/tls", "new.example.com",
       "invalid service name: must not contain \"/\", which separates the levels of a Traefik key "
       "in Redis"},
      {"123", "new.example.com",
       "invalid service name: must not be made only of digits, which Traefik reads as a list "
       "position in Redis"},
      {"new", "new.example.com", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(store_->CheckNewRoute(c.name, c.domain)), c.want) << c.name;
  }
  // The layout check holds for a write too, whoever calls it.
  EXPECT_EQ(Outcome(Add(*store_, "a/b", 20003)),
            "invalid service name: must not contain \"/\", which separates the levels of a "
            "Traefik key in Redis");
}

TEST_F(RedisRouteStoreTest, PasswordDatabaseAndRootKeyAreUsed) {
  RedisServer locked("s3cret pass");
  auto store =
      Store({.addr = locked.Address(), .password = "s3cret pass", .db = 3, .rootKey = "edge/a"});
  ASSERT_EQ(Outcome(Add(*store, "web", 20001)), "ok");
  EXPECT_EQ(locked.Keys(3), RouteKeys("web", 20001, "edge/a"));
  EXPECT_EQ(locked.Keys(0), Keys{});
  EXPECT_EQ(store->Location(), "Redis at " + locked.Address() + " (db 3, root key edge/a)");

  // Redis's own words reach the caller; the password never does.
  auto wrong = Store({.addr = locked.Address(), .password = "guess"});
  const std::string refused = Outcome(Add(*wrong, "web", 20001));
  EXPECT_THAT(refused, ::testing::StartsWith("Redis at " + locked.Address() + ": WRONGPASS"));
  EXPECT_THAT(refused, ::testing::Not(::testing::HasSubstr("guess")));
}

TEST_F(RedisRouteStoreTest, ARestartedRedisIsReachedAgain) {
  ASSERT_TRUE(Add(*store_, "web", 20001));
  redis_.Stop();
  redis_.Start();
  // The kept connection is dead; the store opens a new one without failing the call.
  ASSERT_EQ(Outcome(Add(*store_, "api", 20002)), "ok");
  EXPECT_EQ(redis_.Keys(), Merged({RouteKeys("web", 20001), RouteKeys("api", 20002)}));
}

TEST_F(RedisRouteStoreTest, ARedisThatIsDownOrSilentFailsEveryCallWithinItsDeadline) {
  redis_.Stop();
  const std::string down = "Redis at " + redis_.Address() + ": connect: connection refused";
  EXPECT_EQ(Outcome(Add(*store_, "web", 20001)), down);
  EXPECT_EQ(Outcome(store_->RemoveService("web")), down);
  EXPECT_EQ(Outcome(store_->CheckChangeable()), down);
  // Checking a new route passes: the write that follows reports the store.
  EXPECT_EQ(Outcome(store_->CheckNewRoute("web", "web.example.com")), "ok");

  // A port that accepts connections and never answers.
  testing::HeldPort silent;
  silent.Listen();
  const std::string address = "127.0.0.1:" + std::to_string(silent.number());
  auto store = Store({.addr = address, .commandTimeout = std::chrono::milliseconds(200)});
  EXPECT_EQ(Outcome(Add(*store, "web", 20001)), "Redis at " + address + ": no reply within 200ms");
  EXPECT_EQ(Outcome(store->CheckChangeable()), "Redis at " + address + ": no reply within 200ms");
}

TEST(RedisAddressTest, ParsesHostAndPort) {
  const struct {
    std::string addr, want;
  } cases[] = {
      {"127.0.0.1:6379", "127.0.0.1 6379"},
      {"redis.internal:7000", "redis.internal 7000"},
      {"[::1]:6379", "::1 6379"},
      {"localhost", "want HOST:PORT"},
      {":6379", "want HOST:PORT"},
      {"::1:6379", "want HOST:PORT (an IPv6 address in brackets)"},
      {"host:0", "want HOST:PORT with a port from 1 to 65535"},
      {"host:65536", "want HOST:PORT with a port from 1 to 65535"},
      {"host:+1", "want HOST:PORT with a port from 1 to 65535"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseRedisAddress(c.addr);
    EXPECT_EQ(
        parsed ? parsed->first + " " + std::to_string(parsed->second) : parsed.error().message(),
        c.want);
  }
}

TEST_F(RedisRouteStoreTest, ConcurrentChangesOfDistinctNamesAllLand) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "s" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(Add(*store_, name, 20000 + t * kEach + i));
        if (i % 2 == 1) {
          EXPECT_TRUE(store_->RemoveService(name));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  Keys want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; i += 2) {
      want.merge(
          RouteKeys("s" + std::to_string(t) + "-" + std::to_string(i), 20000 + t * kEach + i));
    }
  }
  EXPECT_EQ(redis_.Keys(), want);
}

// A tls service's TCP router and service in Traefik's key layout for tcp, read back as the
// file holds them; the HTTP keys of the name go with the write, and removal leaves others alone.
TEST_F(RedisRouteStoreTest, TLSRoutesAreTCPKeysReadBackAsWritten) {
  redis_.Set("traefik/tcp/routers/other/rule", "HostSNI(`other.example.com`)");
  ASSERT_EQ(Outcome(Add(*store_, "mqtt", 20001)), "ok");
  const RouteSpec mqtt{.Name = "mqtt",
                       .Domain = "mqtt.example.com",
                       .RemotePort = 20002,
                       .TLS = true,
                       .Passthrough = true};
  ASSERT_EQ(Outcome(store_->AddRoute(mqtt)), "ok");
  EXPECT_EQ(redis_.Keys(),
            (Keys{{"traefik/tcp/routers/other/rule", "HostSNI(`other.example.com`)"},
                  {"traefik/tcp/routers/mqtt/entryPoints/0", "websecure"},
                  {"traefik/tcp/routers/mqtt/rule", "HostSNI(`mqtt.example.com`)"},
                  {"traefik/tcp/routers/mqtt/service", "mqtt"},
                  {"traefik/tcp/routers/mqtt/tls/passthrough", "true"},
                  {"traefik/tcp/services/mqtt/loadBalancer/servers/0/address", "10.0.0.1:20002"}}));
  auto entry = store_->ReadEntry("mqtt");
  ASSERT_TRUE(entry && *entry) << (entry ? "none" : entry.error().message());
  EXPECT_EQ(**entry, store_->ExpectedEntry(mqtt));

  // An HTTP deployment of the domain is refused while the TCP router names it.
  EXPECT_EQ(Outcome(store_->CheckNewRoute("web", "mqtt.example.com")),
            "domain mqtt.example.com is already used by Traefik TCP router mqtt in " +
                store_->Location());

  // Terminated: the resolver instead of passthrough.
  RouteSpec terminated = mqtt;
  terminated.Passthrough = false;
  ASSERT_EQ(Outcome(store_->AddRoute(terminated)), "ok");
  EXPECT_EQ(redis_.Keys().at("traefik/tcp/routers/mqtt/tls/certResolver"), "letsencrypt");
  EXPECT_FALSE(redis_.Keys().contains("traefik/tcp/routers/mqtt/tls/passthrough"));
  auto listed = store_->ListEntries();
  ASSERT_TRUE(listed);
  EXPECT_NE(std::ranges::find(*listed, store_->ExpectedEntry(terminated)), listed->end());

  // An undo removes them only while they send to its port.
  auto kept = store_->RemoveServiceIfBackend("mqtt", store_->BackendAddress(20999));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  auto removed = store_->RemoveServiceIfBackend("mqtt", store_->BackendAddress(20002));
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(redis_.Keys(),
            (Keys{{"traefik/tcp/routers/other/rule", "HostSNI(`other.example.com`)"}}));
}

}  // namespace
}  // namespace tunnelsmith::routes
