// The services file, the Incus keys and the plans made from them, as golden JSON documents.
#include "internal/core/reconcile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/core/desired_state.h"
#include "internal/routes/route_store.h"

namespace tunnelsmith::core {
namespace {

db::Service Stored(uint64_t id, std::string name, std::string container, std::string domain,
                   int64_t local, int64_t remote) {
  return {.ID = id,
          .Name = std::move(name),
          .ContainerName = std::move(container),
          .Domain = std::move(domain),
          .LocalPort = local,
          .RemotePort = remote,
          .Status = "active"};
}

class PlanTest : public ::testing::Test {
 protected:
  // The plan of `yaml` against the stored services, whose routes are all as deployed unless
  // `routes` says otherwise.
  std::string Plan(const std::string& yaml, bool prune = false) {
    HostState host{.Services = stored_, .Protocols = protocols_, .Routes = routes_.get()};
    if (!entries_) {
      std::vector<routes::RouteEntry> entries;
      for (const db::Service& s : stored_) {
        entries.push_back(routes_->ExpectedEntry(s.Name, s.Domain, s.RemotePort));
      }
      host.Entries = entries;
    } else {
      host.Entries = *entries_;
    }
    const ReconcilePlan plan =
        MakePlan(ReadDesiredState(yaml, "services.yaml"), "services.yaml", prune, host);
    return plan.Problems.empty() ? PlanJson(plan) : ProblemsJson(plan.Problems);
  }

  std::unique_ptr<routes::RouteStore> routes_ = routes::NewNoRouteStore("10.0.0.1");
  std::vector<db::Service> stored_ = {
      Stored(1, "web", "box", "web.example.com", 8080, 20000),
      Stored(2, "api", "box", "api.example.com", 9000, 20001),
  };
  std::optional<std::vector<routes::RouteEntry>> entries_;
  std::map<uint64_t, db::ServiceProtocol> protocols_;
};

constexpr const char* kBoth =
    "version: 1\n"
    "services:\n"
    "    - name: web\n"
    "      container: box\n"
    "      domain: web.example.com\n"
    "      port: 8080\n"
    "    - name: api\n"
    "      container: box\n"
    "      domain: api.example.com\n"
    "      port: 9000\n";

TEST_F(PlanTest, GoldenPlans) {
  struct Case {
    std::string name;
    std::string yaml;
    bool prune;
    std::string want;
  } cases[] = {
      {"no-op", kBoth, false,
       R"j({"source":"services.yaml","prune":false,"steps":[],"unchanged":["api","web"],"not_listed":[]})j"},
      {"no-op in JSON, domain spelt otherwise",
       R"j({"version": 1, "services": [{"name": "web", "container": "box", "domain": "WEB.example.com.", "port": 8080},
           {"name":"api","container":"box","domain":"api.example.com","port":9000}]})j",
       false,
       R"j({"source":"services.yaml","prune":false,"steps":[],"unchanged":["api","web"],"not_listed":[]})j"},
      {"create",
       std::string(kBoth) +
           "    - name: shop\n      container: box2\n      domain: shop.example.com\n"
           "      port: 3000\n",
       false,
       R"j({"source":"services.yaml","prune":false,"steps":[{"action":"create","service":"shop","container":"box2","domain":"shop.example.com","port":3000}],"unchanged":["api","web"],"not_listed":[]})j"},
      {"change",
       "version: 1\nservices:\n"
       "    - {name: web, container: box, domain: www.example.com, port: 8081}\n"
       "    - {name: api, container: box, domain: api.example.com, port: 9000}\n",
       false,
       R"j({"source":"services.yaml","prune":false,"steps":[{"action":"change","service":"web","container":"box","domain":"www.example.com","port":8081,"changes":{"domain":{"from":"web.example.com","to":"www.example.com"},"port":{"from":8080,"to":8081}}}],"unchanged":["api"],"not_listed":[]})j"},
      {"replace",
       "version: 1\nservices:\n"
       "    - {name: web, container: box2, domain: web.example.com, port: 8080}\n",
       false,
       R"j({"source":"services.yaml","prune":false,"steps":[{"action":"replace","service":"web","container":"box2","domain":"web.example.com","port":8080,"changes":{"container":{"from":"box","to":"box2"}}}],"unchanged":[],"not_listed":["api"]})j"},
      {"delete only with --prune",
       "version: 1\nservices:\n    - {name: web, container: box, domain: web.example.com, port: "
       "8080}\n",
       true,
       R"j({"source":"services.yaml","prune":true,"steps":[{"action":"delete","service":"api","container":"box","domain":"api.example.com","port":9000}],"unchanged":["web"],"not_listed":[]})j"},
      {"empty list, prune", "version: 1\nservices: []\n", true,
       R"j({"source":"services.yaml","prune":true,"steps":[{"action":"delete","service":"api","container":"box","domain":"api.example.com","port":9000},{"action":"delete","service":"web","container":"box","domain":"web.example.com","port":8080}],"unchanged":[],"not_listed":[]})j"},
      // The domain goes from web to api only once web has left it; both orders of listing.
      {"a domain handed on",
       "version: 1\nservices:\n"
       "    - {name: api, container: box, domain: web.example.com, port: 9000}\n"
       "    - {name: web, container: box, domain: new.example.com, port: 8080}\n",
       false,
       R"j({"source":"services.yaml","prune":false,"steps":[{"action":"change","service":"web","container":"box","domain":"new.example.com","port":8080,"changes":{"domain":{"from":"web.example.com","to":"new.example.com"}}},{"action":"change","service":"api","container":"box","domain":"web.example.com","port":9000,"changes":{"domain":{"from":"api.example.com","to":"web.example.com"}}}],"unchanged":[],"not_listed":[]})j"},
      {"a deleted service's domain taken by a new one",
       "version: 1\nservices:\n"
       "    - {name: web, container: box, domain: web.example.com, port: 8080}\n"
       "    - {name: next, container: box, domain: api.example.com, port: 7000}\n",
       true,
       R"j({"source":"services.yaml","prune":true,"steps":[{"action":"delete","service":"api","container":"box","domain":"api.example.com","port":9000},{"action":"create","service":"next","container":"box","domain":"api.example.com","port":7000}],"unchanged":["web"],"not_listed":[]})j"},
  };
  for (const Case& c : cases) EXPECT_EQ(Plan(c.yaml, c.prune), c.want) << c.name;
}

TEST_F(PlanTest, EveryErrorOfTheFileAtOnceWithItsLine) {
  const std::string yaml =
      "version: 2\n"                      // 1
      "owner: ops\n"                      // 2
      "services:\n"                       // 3
      "    - name: web\n"                 // 4
      "      container: box\n"            // 5
      "      domain: localhost\n"         // 6
      "      port: 70000\n"               // 7
      "    - name: api\n"                 // 8
      "      container: box\n"            // 9
      "      domian: api.example.com\n"   // 10
      "      port: 9000\n"                // 11
      "    - name: shop\n"                // 12
      "      container: -box\n"           // 13
      "      domain: shop.example.com\n"  // 14
      "      port: 80\n"                  // 15
      "    - name: shop\n"                // 16
      "      container: box\n"            // 17
      "      domain: SHOP.example.com\n"  // 18
      "      port: 81\n"                  // 19
      "    - name: bad\n"                 // 20
      "      container: box\n"            // 21
      "      domain: bad.example.com\n"   // 22
      "      port: eighty\n"              // 23
      "    - plain text\n";               // 24
  EXPECT_EQ(
      Plan(yaml),
      R"j({"errors":[)j"
      R"j({"source":"services.yaml","line":1,"message":"unsupported version 2: this tunnelsmith reads version 1"},)j"
      R"j({"source":"services.yaml","line":2,"message":"unknown key \"owner\" (the file has version and services)"},)j"
      R"j({"source":"services.yaml","line":7,"message":"services[0]: port must be a whole number in 1-65535, not 70000"},)j"
      R"j({"source":"services.yaml","line":8,"message":"service api: missing key \"domain\""},)j"
      R"j({"source":"services.yaml","line":10,"message":"services[1]: unknown key \"domian\" (a service has name, container, domain, port, access)"},)j"
      R"j({"source":"services.yaml","line":13,"message":"service shop: invalid container name \"-box\": it must begin with a letter"},)j"
      R"j({"source":"services.yaml","line":16,"message":"service shop is declared twice (first at services.yaml:12)"},)j"
      R"j({"source":"services.yaml","line":23,"message":"services[4]: port must be a whole number in 1-65535, not eighty"},)j"
      R"j({"source":"services.yaml","line":24,"message":"services[5]: a service is a mapping (name, container, domain, port, access), not a text"}],"success":false})j");
}

TEST_F(PlanTest, FileThatIsNoServicesFile) {
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {"services: [\n", "services.yaml:2: yaml: line 2, column 1: end of sequence flow not found"},
      {"- a\n",
       "services.yaml:1: the file must be a mapping with the keys version and services, "
       "not a list"},
      {"version: 1\n", "services.yaml:1: missing key \"services\" (a list, [] for none)"},
      {"services: []\n", "services.yaml:1: missing key \"version\" (version: 1)"},
      {"version: 1\nservices: {}\n",
       "services.yaml:2: services must be a list ([] for none), not a mapping"},
      {"version: 1\nservices:\n    - name: web\n      name: www\n",
       "services.yaml:4: yaml: line 4, column 7: mapping key \"name\" already defined at line 3"},
      {"version: 1\nservices:\n    - {name: web, container: box, domain: web.example.com, port: "
       "true}\n",
       "services.yaml:3: services[0]: port must be a whole number in 1-65535, not true"},
      {"version: 1\nservices:\n    - {name: a@b, container: box, domain: a.example.com, port: 1}\n",
       "services.yaml:3: service a@b: invalid service name: must not contain \"@\", which Traefik "
       "reads as a provider"},
  };
  for (const Case& c : cases) {
    const DesiredState state = ReadDesiredState(c.yaml, "services.yaml");
    ASSERT_FALSE(state.Problems.empty()) << c.yaml;
    EXPECT_THAT(ProblemText(state.Problems.front()), ::testing::StartsWith(c.want)) << c.yaml;
  }
}

TEST_F(PlanTest, ConflictsWithTheHost) {
  // A hand-written router on the domain, and a kept unlisted service's domain.
  entries_ = std::vector<routes::RouteEntry>{
      routes_->ExpectedEntry("web", "web.example.com", 20000),
      routes_->ExpectedEntry("api", "api.example.com", 20001),
      {.Name = "legacy", .HasRouter = true, .Rule = "Host(`old.example.com`)"},
  };
  EXPECT_EQ(
      Plan("version: 1\nservices:\n"
           "    - {name: web, container: box, domain: api.example.com, port: 8080}\n"
           "    - {name: shop, container: box, domain: Old.Example.com, port: 80}\n"),
      R"j({"errors":[)j"
      R"j({"source":"services.yaml","line":4,"message":"service shop: domain Old.Example.com is already used by Traefik router legacy in the HTTP endpoint"},)j"
      R"j({"source":"services.yaml","line":3,"message":"service web: domain api.example.com is already used by service api, which services.yaml does not list (--prune deletes it)"}],"success":false})j");
  // Two changes that swap domains cannot be ordered.
  entries_.reset();
  EXPECT_THAT(Plan("version: 1\nservices:\n"
                   "    - {name: web, container: box, domain: api.example.com, port: 8080}\n"
                   "    - {name: api, container: box, domain: web.example.com, port: 9000}\n"),
              ::testing::HasSubstr("domains cannot go round in one apply"));
}

// A services file holds HTTP services: one stored with another protocol is never planned as one
// (its missing HTTP route is no drift to write again); unlisted, --prune still deletes it.
TEST_F(PlanTest, ServicesBeyondHTTPAreNoServicesOfTheFile) {
  protocols_[2] = {.Protocol = "tcp"};
  EXPECT_EQ(
      Plan(kBoth),
      R"j({"errors":[{"source":"services.yaml","line":7,"message":"service api is a tcp service; a services file holds http services only"}],"success":false})j");
  EXPECT_THAT(Plan("version: 1\nservices:\n"
                   "    - {name: web, container: box, domain: web.example.com, port: 8080}\n",
                   /*prune=*/true),
              ::testing::HasSubstr(R"j("action":"delete","service":"api")j"));
}

TEST_F(PlanTest, RouteThatDiffersIsWrittenAgain) {
  entries_ = std::vector<routes::RouteEntry>{
      routes_->ExpectedEntry("web", "web.example.com", 20009),
  };
  EXPECT_EQ(
      Plan(kBoth),
      R"j({"source":"services.yaml","prune":false,"steps":[)j"
      R"j({"action":"change","service":"api","container":"box","domain":"api.example.com","port":9000,"changes":{"route":{"from":"missing","to":"http://10.0.0.1:20001"}}},)j"
      R"j({"action":"change","service":"web","container":"box","domain":"web.example.com","port":8080,"changes":{"route":{"from":"differs","to":"http://10.0.0.1:20000"}}}],"unchanged":[],"not_listed":[]})j");
}

TEST_F(PlanTest, AccessOptionsAreComparedAndChanged) {
  const std::string withAccess =
      "version: 1\nservices:\n"
      "    - name: web\n      container: box\n      domain: web.example.com\n      port: 8080\n"
      "      access:\n          ip_allow:\n              ranges: [10.0.0.0/8]\n"
      "          rate_limit: {average: 100, burst: 50}\n"
      "    - {name: api, container: box, domain: api.example.com, port: 9000}\n";
  EXPECT_EQ(
      Plan(withAccess),
      R"j({"source":"services.yaml","prune":false,"steps":[{"action":"change","service":"web","container":"box","domain":"web.example.com","port":8080,"changes":{"access":{"from":"none","to":"ip_allow, rate_limit"}}}],"unchanged":["api"],"not_listed":[]})j");

  // Stored with the same options, routes as written with them: nothing to do.
  const DesiredState desired = ReadDesiredState(withAccess, "services.yaml");
  ASSERT_THAT(desired.Problems, ::testing::IsEmpty());
  HostState host{.Services = stored_, .Routes = routes_.get()};
  host.Access[1] = desired.Services[0].Access;
  host.Entries = std::vector<routes::RouteEntry>{
      routes_->ExpectedEntry("web", "web.example.com", 20000, desired.Services[0].Access),
      routes_->ExpectedEntry("api", "api.example.com", 20001)};
  EXPECT_EQ(
      PlanJson(MakePlan(desired, "services.yaml", false, host)),
      R"j({"source":"services.yaml","prune":false,"steps":[],"unchanged":["api","web"],"not_listed":[]})j");
  // A route written without them is drift, written again with them.
  host.Entries->front() = routes_->ExpectedEntry("web", "web.example.com", 20000);
  EXPECT_THAT(PlanJson(MakePlan(desired, "services.yaml", false, host)),
              ::testing::HasSubstr(R"j("changes":{"route":{"from":"differs")j"));
  // Other settings of the same kinds.
  const DesiredState other = ReadDesiredState(
      "version: 1\nservices:\n"
      "    - name: web\n      container: box\n      domain: web.example.com\n      port: 8080\n"
      "      access: {ip_allow: {ranges: [192.0.2.0/24]}, rate_limit: {average: 100, burst: 50}}\n",
      "services.yaml");
  EXPECT_THAT(
      PlanJson(MakePlan(other, "services.yaml", false, host)),
      ::testing::HasSubstr(
          R"j({"access":{"from":"ip_allow, rate_limit","to":"ip_allow, rate_limit (settings changed)"}})j"));

  // Options that do not validate are errors at the access key's line.
  EXPECT_EQ(
      Plan(
          "version: 1\nservices:\n"
          "    - name: web\n      container: box\n      domain: web.example.com\n      port: 8080\n"
          "      access:\n          ip_allow: {ranges: [not-an-address]}\n"),
      R"j({"errors":[{"source":"services.yaml","line":7,"message":"services[0]: invalid access options: ip_allow range \"not-an-address\" is no IPv4 or IPv6 address or CIDR range"}],"success":false})j");
}

TEST(InstanceKeysTest, ServicesDeclaredOnContainers) {
  const std::vector<incus::InstanceConfig> instances = {
      {.Name = "box",
       .Config = {{"user.tunnelsmith.web.domain", "web.example.com"},
                  {"user.tunnelsmith.web.port", "8080"},
                  {"user.other", "x"},
                  {"volatile.uuid", "1"}}},
      {.Name = "box2",
       .Config = {{"user.tunnelsmith.shop.domain", "shop.example.com"},
                  {"user.tunnelsmith.shop.prot", "8080"},
                  {"user.tunnelsmith.api.port", "0x50"},
                  {"user.tunnelsmith.api.domain", "api.example.com"},
                  {"user.tunnelsmith.web.domain", "www.example.com"},
                  {"user.tunnelsmith.web.port", "1"},
                  {"user.tunnelsmith.solo", "x"}}},
  };
  const DesiredState state = ReadInstanceKeys(instances);
  std::vector<std::string> problems;
  for (const SourceProblem& p : state.Problems) problems.push_back(ProblemText(p));
  EXPECT_THAT(
      problems,
      ::testing::ElementsAre(
          "incus: container box2: user.tunnelsmith.shop.prot: unknown key (a service has domain, "
          "port and access)",
          "incus: container box2: user.tunnelsmith.solo: expected user.tunnelsmith.SERVICE.FIELD",
          "incus: container box2: user.tunnelsmith.api.port: must be a whole number in 1-65535, "
          "not \"0x50\"",
          "incus: container box2: service shop: user.tunnelsmith.shop.port is not set",
          "incus: service web is declared twice (first on container box)"));
  ASSERT_EQ(state.Services.size(), 2u);
  EXPECT_EQ(state.Services[0].Container, "box");
  EXPECT_EQ(state.Services[0].Port, 8080);

  // Access options as one JSON text; one that does not validate is a problem too.
  const DesiredState guarded = ReadInstanceKeys(
      {{.Name = "box",
        .Config = {{"user.tunnelsmith.web.domain", "web.example.com"},
                   {"user.tunnelsmith.web.port", "8080"},
                   {"user.tunnelsmith.web.access", R"j({"ip_allow":{"ranges":["10.0.0.0/8"]}})j"},
                   {"user.tunnelsmith.api.domain", "api.example.com"},
                   {"user.tunnelsmith.api.port", "9000"},
                   {"user.tunnelsmith.api.access", R"j({"rate_limit":{"average":0}})j"}}}});
  ASSERT_EQ(guarded.Services.size(), 1u);
  ASSERT_TRUE(guarded.Services[0].Access.IPAllow);
  EXPECT_EQ(guarded.Services[0].Access.IPAllow->Ranges, std::vector<std::string>{"10.0.0.0/8"});
  ASSERT_EQ(guarded.Problems.size(), 1u);
  EXPECT_THAT(ProblemText(guarded.Problems[0]),
              ::testing::StartsWith("incus: container box: user.tunnelsmith.api.access: invalid "
                                    "access options: "));

  // The same service in a file and on a container.
  const DesiredState both =
      Combine(ReadDesiredState("version: 1\nservices:\n    - {name: web, container: box, domain: "
                               "w.example.com, port: 1}\n",
                               "services.yaml"),
              ReadInstanceKeys({instances[0]}));
  ASSERT_EQ(both.Problems.size(), 1u);
  EXPECT_EQ(ProblemText(both.Problems[0]),
            "services.yaml:3: service web is also declared on container box "
            "(user.tunnelsmith.web.domain)");
}

TEST(DesiredStateTest, WrittenStateReadsBack) {
  const std::vector<DesiredService> services = {
      {.Name = "web", .Container = "box", .Domain = "web.example.com", .Port = 8080},
      {.Name = "8080", .Container = "proj/box", .Domain = "bücher.example.com", .Port = 1},
  };
  const std::string yaml = WriteDesiredState(services, false);
  EXPECT_EQ(yaml,
            "version: 1\n"
            "services:\n"
            "    - name: web\n"
            "      container: box\n"
            "      domain: web.example.com\n"
            "      port: 8080\n"
            "    - name: \"8080\"\n"
            "      container: proj/box\n"
            "      domain: bücher.example.com\n"
            "      port: 1\n");
  for (const std::string& text : {yaml, WriteDesiredState(services, true)}) {
    const DesiredState back = ReadDesiredState(text, "f");
    EXPECT_THAT(back.Problems, ::testing::IsEmpty()) << text;
    ASSERT_EQ(back.Services.size(), 2u) << text;
    EXPECT_EQ(back.Services[1].Name, "8080");
    EXPECT_EQ(back.Services[1].Container, "proj/box");
    EXPECT_EQ(back.Services[1].Domain, "bücher.example.com");
  }
  EXPECT_EQ(WriteDesiredState({}, false), "version: 1\nservices: []\n");

  // Access options in the block layout, read back the same.
  DesiredService guarded = services[0];
  guarded.Access.IPAllow = routes::IPAllowOption{.Ranges = {"10.0.0.0/8"}};
  guarded.Access.RateLimit = routes::RateLimitOption{.Average = 100, .Burst = 50};
  const std::string text = WriteDesiredState({guarded}, false);
  EXPECT_EQ(text,
            "version: 1\n"
            "services:\n"
            "    - name: web\n"
            "      container: box\n"
            "      domain: web.example.com\n"
            "      port: 8080\n"
            "      access:\n"
            "          ip_allow:\n"
            "              ranges:\n"
            "                  - 10.0.0.0/8\n"
            "              depth: 0\n"
            "          rate_limit:\n"
            "              average: 100\n"
            "              burst: 50\n");
  for (const std::string& written : {text, WriteDesiredState({guarded}, true)}) {
    const DesiredState back = ReadDesiredState(written, "f");
    EXPECT_THAT(back.Problems, ::testing::IsEmpty()) << written;
    ASSERT_EQ(back.Services.size(), 1u);
    EXPECT_EQ(back.Services[0].Access, guarded.Access) << written;
  }
}

}  // namespace
}  // namespace tunnelsmith::core
