// Access options: their JSON form and its checks, and the middlewares they become in every route
// store (the Traefik file, Redis, the HTTP endpoint's JSON) for every combination of options,
// checked against Traefik's schema and read back; a service without options keeps its entries.
#include "internal/routes/access_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/base/password_hash.h"
#include "internal/routes/redis_route_store.h"
#include "internal/routes/route_check.h"
#include "internal/routes/traefik_manager.h"
#include "internal/web/traefik_config.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/traefik_schema.h"

namespace tunnelsmith::routes {
namespace {

using ::testing::IsEmpty;

// A bcrypt hash of "secret" (htpasswd -nbB alice secret).
const std::string kHash = "$2y$05$dyDO7xWvQ4frHkN56DIayOadR7G7HlcCHhJClrOxPu59.jyUb6VP2";

// Option i of the five is set when bit i of `mask` is.
AccessOptions Combination(unsigned mask) {
  AccessOptions o;
  if (mask & 1) o.BasicAuth = BasicAuthOption{.Users = {"alice:" + kHash, "bob:{SHA}" + std::string(28, 'A')}};
  if (mask & 2) o.IPAllow = IPAllowOption{.Ranges = {"10.0.0.0/8", "2001:db8::/32", "192.0.2.7"}, .Depth = (mask & 16) ? 1 : 0};
  if (mask & 4) {
    o.ForwardAuth = ForwardAuthOption{.Address = "https://auth.example.com/api/verify?rd=x",
                                      .TrustForwardHeader = true,
                                      .ResponseHeaders = {"Remote-User", "Remote-Email"}};
  }
  if (mask & 8) o.Headers = HeadersOption{};
  if (mask & 16) o.RateLimit = RateLimitOption{.Average = 100, .Burst = 50};
  return o;
}

TEST(AccessOptionsTest, JsonRoundTripsAndIsTheSameTextForTheSameOptions) {
  for (unsigned mask = 0; mask < 32; ++mask) {
    SCOPED_TRACE(mask);
    const AccessOptions o = Combination(mask);
    const std::string text = AccessOptionsJson(o);
    auto parsed = ParseAccessOptions(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, o);
    EXPECT_EQ(AccessOptionsJson(*parsed), text);
  }
  EXPECT_EQ(AccessOptionsJson({}), "{}");
  EXPECT_EQ(AccessOptionsJson(Combination(8 | 16)),
            R"({"headers":{"hsts_seconds":31536000},"rate_limit":{"average":100,"burst":50}})");
  EXPECT_TRUE(ParseAccessOptions("null")->Empty());
  EXPECT_TRUE(ParseAccessOptions("")->Empty());
}

TEST(AccessOptionsTest, RefusesWhatTraefikCouldNotUseOrWhatProtectsNothing) {
  const struct {
    std::string json;
    std::string error;
  } cases[] = {
      {"[]", "access must be an object"},
      {R"({"basic":{}})", "unknown key access.basic"},
      {R"({"basic_auth":{"users":["alice:secret"]}})",
       "the password of basic_auth user \"alice\" is not a hash (bcrypt \"$2y$\", \"$apr1$\" or "
       "\"{SHA}\"); make one with: tunnelsmith access SERVICE --basic-auth-user alice"},
      {R"({"basic_auth":{"users":["alice"]}})", "a basic_auth user must be USER:HASH"},
      {R"({"basic_auth":{"users":[]}})", "basic_auth needs at least one user"},
      {R"({"basic_auth":{"users":["a:)" + kHash + R"(","a:)" + kHash + R"("]}})",
       "basic_auth user \"a\" is named twice"},
      {R"({"basic_auth":{"users":"a"}})", "basic_auth.users must be a list"},
      {R"({"ip_allow":{"ranges":["10.0.0.0/33"]}})",
       "ip_allow range \"10.0.0.0/33\" is no IPv4 or IPv6 address or CIDR range"},
      {R"({"ip_allow":{"ranges":["example.com"]}})",
       "ip_allow range \"example.com\" is no IPv4 or IPv6 address or CIDR range"},
      {R"({"ip_allow":{"ranges":["::1/129"]}})",
       "ip_allow range \"::1/129\" is no IPv4 or IPv6 address or CIDR range"},
      {R"({"ip_allow":{"ranges":[]}})", "ip_allow needs at least one range"},
      {R"({"ip_allow":{"ranges":["::1"],"depth":-1}})", "ip_allow depth -1 is not in 0..64"},
      {R"({"ip_allow":{"ranges":["::1"],"depth":"1"}})", "ip_allow.depth must be a whole number"},
      {R"({"forward_auth":{"address":"auth.example.com"}})",
       "forward_auth address \"auth.example.com\" is not an http:// or https:// URL"},
      {R"({"forward_auth":{"address":"http://a.example/","response_headers":["X User"]}})",
       "forward_auth response header \"X User\" is not a header name"},
      {R"({"forward_auth":{"address":"http://a.example/","trust_forward_header":1}})",
       "forward_auth.trust_forward_header must be true or false"},
      {R"({"headers":{"hsts_seconds":-1}})", "headers hsts_seconds -1 is negative"},
      {R"({"rate_limit":{"average":0}})", "rate_limit average 0 is below 1"},
      {R"({"rate_limit":{"average":5,"burst":-1}})", "rate_limit burst -1 is negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = ParseAccessOptions(c.json);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "invalid access options: " + c.error);
    EXPECT_EQ(parsed.error().kind(), base::ErrorKind::kInvalid);
  }
  EXPECT_THAT(ParseAccessOptions("{").error().message(),
              ::testing::StartsWith("invalid access options: not JSON: "));
}

TEST(AccessOptionsTest, MiddlewaresComeInTheRoutersFixedOrderAndNameTheirService) {
  EXPECT_THAT(AccessMiddlewareNames("web", Combination(31)),
              ::testing::ElementsAre("web-ipallow", "web-ratelimit", "web-headers",
                                     "web-forwardauth", "web-basicauth"));
  EXPECT_THAT(AccessMiddlewareNames("web", {}), IsEmpty());
  EXPECT_EQ(OwnerOfMiddleware("my-web-basicauth"), "my-web");
  EXPECT_EQ(OwnerOfMiddleware("web-auth"), std::nullopt);
  EXPECT_EQ(OwnerOfMiddleware("-headers"), std::nullopt);
  EXPECT_EQ(FlatFields(AccessMiddlewares("web", Combination(2 | 16))[0].Value),
            (std::map<std::string, std::string>{{"ipAllowList/ipStrategy/depth", "1"},
                                                {"ipAllowList/sourceRange/0", "10.0.0.0/8"},
                                                {"ipAllowList/sourceRange/1", "2001:db8::/32"},
                                                {"ipAllowList/sourceRange/2", "192.0.2.7"}}));
}

const std::string kShop =
    "http:\n"
    "    routers:\n"
    "        shop:\n"
    "            rule: Host(`shop.example.com`)\n"
    "            service: shop\n"
    "            tls:\n"
    "                certResolver: letsencrypt\n"
    "    services:\n"
    "        shop:\n"
    "            loadBalancer:\n"
    "                servers:\n"
    "                    - url: http://10.0.0.1:20001\n";

// Every combination, in the file: valid for Traefik, read back as written, and the same document
// as the HTTP endpoint serves and the dry run shows; clearing the options gives back the file of
// a service that never had any, byte for byte.
TEST(AccessOptionsTest, EveryCombinationInTheTraefikFileIsValidReadBackAndServedAlike) {
  testing::TempDir dir;
  const std::string path = dir.Write("dynamic.yml", "");
  TraefikManager file(path, "10.0.0.1");
  const db::Service shop{.ID = 7, .Name = "shop", .ContainerName = "c1",
                         .Domain = "shop.example.com", .LocalPort = 8080, .RemotePort = 20001,
                         .Status = "active"};
  for (unsigned mask = 0; mask < 32; ++mask) {
    SCOPED_TRACE(mask);
    const AccessOptions o = Combination(mask);
    ASSERT_TRUE(file.AddServiceWithAccess("shop", "shop.example.com", 20001, o));
    const std::string text = testing::ReadFile(path);
    const nlohmann::json document = testing::YamlToJson(text);
    EXPECT_THAT(testing::TraefikSchemaErrors(document), IsEmpty()) << text;

    auto entry = file.ReadEntry("shop");
    ASSERT_TRUE(entry && *entry);
    const RouteEntry want = file.ExpectedEntry("shop", "shop.example.com", 20001, o);
    EXPECT_EQ(**entry, want);
    EXPECT_TRUE(CompareRoute(&**entry, want).Matches());
    if (mask != 0) {
      EXPECT_TRUE(CompareRoute(&**entry, file.ExpectedEntry("shop", "shop.example.com", 20001))
                      .Middlewares);
    }

    const std::map<uint64_t, AccessOptions> access = {{7, o}};
    const nlohmann::json served =
        nlohmann::json::parse(web::TraefikConfigJson({shop}, file, access));
    EXPECT_EQ(served, document);
    auto dryRun = EntriesYaml(file, "shop", "shop.example.com", 20001, o);
    ASSERT_TRUE(dryRun);
    EXPECT_EQ(*dryRun, text);
  }
  ASSERT_TRUE(file.AddServiceWithAccess("shop", "shop.example.com", 20001, Combination(31)));
  ASSERT_TRUE(file.AddServiceWithAccess("shop", "shop.example.com", 20001, {}));
  EXPECT_EQ(testing::ReadFile(path), kShop);
  ASSERT_TRUE(file.RemoveService("shop"));
  ASSERT_TRUE(file.AddService("shop", "shop.example.com", 20001));
  EXPECT_EQ(web::TraefikConfigJson({shop}, file, {}), web::TraefikConfigJson({shop}, file));
}

// A restore writes many services with options in one change.
TEST(AccessOptionsTest, ManyServicesWithOptionsInOneChange) {
  testing::TempDir dir;
  const std::string path = dir.Write("dynamic.yml", "");
  TraefikManager file(path, "10.0.0.1");
  std::vector<RouteSpec> added;
  for (unsigned i = 0; i < 40; ++i) {
    added.push_back({.Name = "s" + std::to_string(i),
                     .Domain = "s" + std::to_string(i) + ".example.com",
                     .RemotePort = 20000 + i,
                     .Access = Combination(i % 32)});
  }
  ASSERT_TRUE(file.ReplaceServices(added, {}));
  EXPECT_THAT(testing::TraefikSchemaErrors(testing::YamlToJson(testing::ReadFile(path))), IsEmpty());
  auto entries = file.ListEntries();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), added.size());
  for (const RouteSpec& r : added) {
    auto entry = file.ReadEntry(r.Name);
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ(**entry, file.ExpectedEntry(r.Name, r.Domain, r.RemotePort, r.Access)) << r.Name;
  }
  // Set again without options: their middlewares go.
  for (RouteSpec& r : added) r.Access = {};
  ASSERT_TRUE(file.ReplaceServices(added, {}));
  EXPECT_THAT(testing::ReadFile(path), ::testing::Not(::testing::HasSubstr("middlewares")));
}

TEST(AccessOptionsTest, HandWrittenMiddlewaresAndThoseOfOtherServicesStay) {
  testing::TempDir dir;
  const std::string hand =
      "http:\n"
      "    routers: {}\n"
      "    services: {}\n"
      "    middlewares:\n"
      "        auth:\n"
      "            basicAuth:\n"
      "                users:\n"
      "                    - x:$apr1$abc$def\n"
      "        shop-x-headers:\n"
      "            headers:\n"
      "                frameDeny: true\n";
  const std::string path = dir.Write("dynamic.yml", hand);
  TraefikManager file(path, "10.0.0.1");
  ASSERT_TRUE(file.AddServiceWithAccess("shop", "shop.example.com", 20001, Combination(8)));
  EXPECT_THAT(testing::ReadFile(path), ::testing::HasSubstr("        shop-headers:\n"));
  ASSERT_TRUE(file.RemoveService("shop"));
  EXPECT_EQ(testing::ReadFile(path), hand);
}

TEST(AccessOptionsTest, EveryCombinationInRedisIsReadBackAndRemovedWhole) {
  testing::RedisServer redis;
  auto store = NewRedisRouteStore({.addr = redis.Address()}, "10.0.0.1");
  ASSERT_TRUE(store->AddService("shop", "shop.example.com", 20001));
  const std::map<std::string, std::string> plain = redis.Keys();
  ASSERT_EQ(plain.size(), 4u);
  // A neighbour whose name begins like this one's keeps its middlewares.
  ASSERT_TRUE(store->AddServiceWithAccess("shop-x", "x.example.com", 20002, Combination(8)));
  for (unsigned mask = 0; mask < 32; ++mask) {
    SCOPED_TRACE(mask);
    const AccessOptions o = Combination(mask);
    ASSERT_TRUE(store->AddServiceWithAccess("shop", "shop.example.com", 20001, o));
    auto entry = store->ReadEntry("shop");
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ(**entry, store->ExpectedEntry("shop", "shop.example.com", 20001, o));
    auto all = store->ListEntries();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ(all->front(), **entry);
    EXPECT_EQ(all->back(), store->ExpectedEntry("shop-x", "x.example.com", 20002, Combination(8)));
  }
  EXPECT_EQ(redis.Keys().at("traefik/http/routers/shop/middlewares/4"), "shop-basicauth");
  EXPECT_EQ(redis.Keys().at("traefik/http/middlewares/shop-basicauth/basicAuth/users/0"),
            "alice:" + kHash);
  ASSERT_TRUE(store->RemoveService("shop-x"));
  ASSERT_TRUE(store->AddService("shop", "shop.example.com", 20001));
  EXPECT_EQ(redis.Keys(), plain);
  ASSERT_TRUE(store->AddServiceWithAccess("shop", "shop.example.com", 20001, Combination(31)));
  ASSERT_TRUE(store->RemoveService("shop"));
  EXPECT_THAT(redis.Keys(), IsEmpty());
}

TEST(AccessOptionsTest, TheStoreThatKeepsNoRoutesTakesOptionsForTheEndpoint) {
  auto none = NewNoRouteStore("10.0.0.1");
  EXPECT_TRUE(none->AddServiceWithAccess("shop", "shop.example.com", 20001, Combination(31)));
}

// With the error page on, every router ends with its "errors" middleware and one service sends
// to serve, in every store alike; off, nothing of it is written.
TEST(AccessOptionsTest, TheErrorPageGoesOnEveryRouterInEveryStore) {
  testing::TempDir dir;
  const std::string path = dir.Write("dynamic.yml", "");
  TraefikManager file(path, "10.0.0.1");
  file.SetErrorPage("http://10.0.0.1:8080");
  const db::Service shop{.ID = 7, .Name = "shop", .ContainerName = "c1",
                         .Domain = "shop.example.com", .LocalPort = 8080, .RemotePort = 20001,
                         .Status = "active"};
  const db::Service odd{.ID = 8, .Name = "a b?{status}", .ContainerName = "c1",
                        .Domain = "odd.example.com", .LocalPort = 8080, .RemotePort = 20002,
                        .Status = "active"};
  ASSERT_TRUE(file.AddServiceWithAccess("shop", "shop.example.com", 20001, Combination(1)));
  ASSERT_TRUE(file.AddService(odd.Name, odd.Domain, 20002));
  const std::string text = testing::ReadFile(path);
  const nlohmann::json document = testing::YamlToJson(text);
  EXPECT_THAT(testing::TraefikSchemaErrors(document), IsEmpty()) << text;
  EXPECT_EQ(document["http"]["routers"]["shop"]["middlewares"],
            nlohmann::json::parse(R"(["shop-basicauth","shop-errors"])"));
  EXPECT_EQ(document["http"]["middlewares"]["a b?{status}-errors"],
            nlohmann::json::parse(R"({"errors":{"status":["502-504"],)"
                                  R"("service":"tunnelsmith-error-page",)"
                                  R"("query":"/error-page/a%20b%3F%7Bstatus%7D?status={status}"}})"));
  EXPECT_EQ(document["http"]["services"]["tunnelsmith-error-page"],
            nlohmann::json::parse(R"({"loadBalancer":{"servers":[{"url":"http://10.0.0.1:8080"}]}})"));
  const std::map<uint64_t, AccessOptions> access = {{7, Combination(1)}};
  EXPECT_EQ(nlohmann::json::parse(web::TraefikConfigJson({shop, odd}, file, access)), document);
  auto entry = file.ReadEntry("shop");
  ASSERT_TRUE(entry && *entry);
  EXPECT_TRUE(CompareRoute(&**entry, file.ExpectedEntry("shop", "shop.example.com", 20001,
                                                         Combination(1)))
                  .Matches());

  testing::RedisServer redis;
  auto store = NewRedisRouteStore({.addr = redis.Address()}, "10.0.0.1");
  store->SetErrorPage("http://10.0.0.1:8080");
  ASSERT_TRUE(store->AddService("shop", "shop.example.com", 20001));
  EXPECT_EQ(**store->ReadEntry("shop"), store->ExpectedEntry("shop", "shop.example.com", 20001));
  EXPECT_EQ(redis.Keys().at("traefik/http/routers/shop/middlewares/0"), "shop-errors");
  EXPECT_EQ(redis.Keys().at("traefik/http/services/tunnelsmith-error-page/loadBalancer/servers/0/url"),
            "http://10.0.0.1:8080");
}

TEST(PasswordHashTest, MakesBcryptHashesThatHtpasswdAndLibcryptVerify) {
  auto hash = base::HashPassword("s3cret with blanks");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_THAT(*hash, ::testing::MatchesRegex("\\$2y\\$10\\$[./A-Za-z0-9]{53}"));
  EXPECT_NE(*base::HashPassword("s3cret with blanks"), *hash);  // a new salt each time
  EXPECT_TRUE(*base::CheckPassword("s3cret with blanks", *hash));
  EXPECT_FALSE(*base::CheckPassword("s3cret", *hash));
  EXPECT_TRUE(ParseAccessOptions(R"({"basic_auth":{"users":["alice:)" + *hash + R"("]}})"));
  EXPECT_EQ(base::HashPassword("").error().message(), "the password is empty");

  if (::access("/usr/bin/htpasswd", X_OK) != 0) GTEST_SKIP() << "needs htpasswd (apache2-utils)";
  testing::TempDir dir;
  const std::string file = dir.Write("htpasswd", "alice:" + *hash + "\n");
  EXPECT_EQ(testing::RunProcess({"/usr/bin/htpasswd", "-vb", file, "alice", "s3cret with blanks"})
                .status,
            0);
  EXPECT_NE(testing::RunProcess({"/usr/bin/htpasswd", "-vb", file, "alice", "wrong"}).status, 0);
}

}  // namespace
}  // namespace tunnelsmith::routes
