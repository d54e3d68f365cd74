// Access options end to end: the built executable against a real SQLite file, a real Traefik file
// and the stand-in containers. Set at deployment, shown, changed (a password hashed from standard
// input), compared and repaired by the doctor, carried by backup and restore, and gone with the
// service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/db/db_testing.h"
#include "tests/support/container_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/traefik_schema.h"

namespace tunnelsmith {
namespace {

namespace fs = std::filesystem;
using testing::ContainerFixture;
using testing::ProcessResult;
using testing::ReadFile;
using testing::Sql;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kHash = "$2y$05$dyDO7xWvQ4frHkN56DIayOadR7G7HlcCHhJClrOxPu59.jyUb6VP2";
const std::string kOptions =
    R"({"basic_auth":{"users":["alice:)" + kHash +
    R"("]},"ip_allow":{"ranges":["10.0.0.0/8","2001:db8::/32"],"depth":1},)"
    R"("forward_auth":{"address":"https://auth.example.com/api/verify","trust_forward_header":true,)"
    R"("response_headers":["Remote-User"]},"headers":{"hsts_seconds":600}})";

const std::string kEmptyFile = "http:\n    routers: {}\n    services: {}\n";

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ContainerFixture::Supported()) GTEST_SKIP() << "needs root and unshare --mount";
    work_.Write("dynamic.yml", kEmptyFile);
    config_ = work_.Write("config.yaml", "database:\n  path: " + db_ +
                                             "\n  trace: off\nport_pool:\n  start: 30000\n  end: 30009\n"
                                             "frp:\n  server_addr: 192.0.2.2\n  server_port: 7000\n"
                                             "  token: access-token\ntraefik:\n  config_path: " +
                                             traefik_ + "\n  host_ip: 192.0.2.2\n");
    ASSERT_EQ(Run({"init"}).status, 0);
  }

  ProcessResult Run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--config", config_});
    testing::ProcessOptions options = fixture_.Options();
    options.stdin_text = input;
    return testing::RunTunnelsmith(args, options);
  }
  std::string Traefik() const { return ReadFile(traefik_); }
  static std::string Last(const ProcessResult& r) {
    std::string err = testing::StripLogTimes(r.err);
    while (!err.empty() && err.back() == '\n') err.pop_back();
    return err.substr(err.rfind('\n') + 1);
  }

  ContainerFixture fixture_{{"c1"}};
  testing::TempDir work_;
  std::string db_ = work_.File("tunnelsmith.db");
  std::string traefik_ = work_.File("dynamic.yml");
  std::string config_;
};

TEST_F(AccessTest, SetAtDeploymentShownChangedRepairedAndGoneWithTheService) {
  // The dry run shows the middlewares and changes nothing.
  const std::string file = work_.Write("access.json", kOptions);
  ProcessResult plan = Run({"deploy", "web", "-c", "c1", "-d", "web.example.com", "-p", "8080",
                            "--access", file, "--dry-run"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_THAT(plan.out, HasSubstr("            middlewares:\n                - web-ipallow\n"
                                  "                - web-headers\n"
                                  "                - web-forwardauth\n"
                                  "                - web-basicauth\n"));
  EXPECT_THAT(plan.out, HasSubstr("                trustForwardHeader: true\n"
                                  "                authResponseHeaders:\n"
                                  "                    - Remote-User\n"));
  EXPECT_EQ(Traefik(), kEmptyFile);

  ProcessResult deployed =
      Run({"deploy", "web", "-c", "c1", "-d", "web.example.com", "-p", "8080", "--access", file});
  ASSERT_EQ(deployed.status, 0) << deployed.err;
  const std::string protectedFile = Traefik();
  EXPECT_THAT(testing::TraefikSchemaErrors(testing::YamlToJson(protectedFile)),
              ::testing::IsEmpty());
  EXPECT_THAT(protectedFile, HasSubstr("        web-basicauth:\n            basicAuth:\n"));
  EXPECT_EQ(Sql(db_, "SELECT service_id || ' ' || options FROM service_access"),
            std::vector<std::string>{"1 " + kOptions});

  ProcessResult shown = Run({"access", "web"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out,
              HasSubstr("Access options of web:\n"
                        "  ip_allow:     10.0.0.0/8, 2001:db8::/32 (trusted proxies: 1)\n"
                        "  headers:      on, HSTS for 600 s\n"
                        "  forward_auth: https://auth.example.com/api/verify (trust forward "
                        "headers: yes; response headers: Remote-User)\n"
                        "  basic_auth:   alice\n"));
  EXPECT_THAT(shown.out, Not(HasSubstr(kHash)));

  // A second user whose password comes on standard input: only its hash is kept, and it is one
  // that htpasswd accepts.
  ProcessResult added = Run({"access", "web", "--basic-auth-user", "bob", "--rate-average", "20"},
                            "correct horse\n");
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_THAT(added.out, HasSubstr("✓ Access options of 'web' set: ip_allow, rate_limit, headers, "
                                   "forward_auth, basic_auth\n"));
  const auto options = nlohmann::json::parse(Run({"access", "web", "--json"}).out);
  ASSERT_EQ(options["basic_auth"]["users"].size(), 2u);
  const std::string bob = options["basic_auth"]["users"][1];
  EXPECT_THAT(bob, ::testing::StartsWith("bob:$2y$10$"));
  EXPECT_EQ(options["rate_limit"], nlohmann::json::parse(R"({"average":20,"burst":20})"));
  for (const std::string& text : {Traefik(), ReadFile(db_)}) {
    EXPECT_THAT(text, Not(HasSubstr("correct horse")));
  }
  if (fs::exists("/usr/bin/htpasswd")) {
    const std::string passwords = work_.Write("htpasswd", bob + "\n");
    EXPECT_EQ(testing::RunProcess({"/usr/bin/htpasswd", "-vb", passwords, "bob", "correct horse"})
                  .status,
              0);
  }
  const std::string changedFile = Traefik();
  EXPECT_THAT(changedFile, HasSubstr("                - web-ratelimit\n"));

  // Refused options change nothing and say why.
  ProcessResult refused = Run({"access", "web", "--ip-allow", "10.0.0.0/40"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(Last(refused),
            "Failed to change access options: invalid access options: ip_allow range "
            "\"10.0.0.0/40\" is no IPv4 or IPv6 address or CIDR range");
  EXPECT_EQ(Traefik(), changedFile);

  // A middleware removed by hand: the doctor names it, --fix writes it back.
  ASSERT_EQ(Run({"doctor"}).status, 0);
  std::string edited = changedFile;
  const size_t from = edited.find("        web-headers:\n");
  const size_t to = edited.find("        web-forwardauth:\n");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  edited.erase(from, to - from);
  work_.Write("dynamic.yml", edited);
  ProcessResult found = Run({"doctor"});
  EXPECT_NE(found.status, 0);
  EXPECT_THAT(found.out, HasSubstr("route-differs web: the access middleware list of web differs "
                                   "from the record; fix: write the router and service from the "
                                   "record"));
  ProcessResult fixed = Run({"doctor", "--fix"});
  EXPECT_EQ(fixed.status, 0) << fixed.out << fixed.err;
  EXPECT_EQ(Traefik(), changedFile);

  // Backup and restore carry them.
  const std::string backup = work_.File("nightly");
  ASSERT_EQ(Run({"backup", backup}).status, 0);
  work_.Write("dynamic.yml", kEmptyFile);
  ProcessResult restored = Run({"restore", backup, "--force"});
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(Traefik(), changedFile);

  // No options any more: the entries of a service that never had any.
  ASSERT_EQ(Run({"access", "web", "--clear", "all"}).status, 0);
  EXPECT_THAT(Traefik(), Not(HasSubstr("middlewares")));
  EXPECT_EQ(Run({"access", "web"}).out, "No access options for web\n");
  EXPECT_THAT(Sql(db_, "SELECT count(*) FROM service_access"), ::testing::ElementsAre("0"));

  ASSERT_EQ(Run({"access", "web", "--security-headers"}).status, 0);
  ASSERT_EQ(Run({"delete", "web"}).status, 0);
  EXPECT_EQ(Traefik(), kEmptyFile);
  EXPECT_THAT(Sql(db_, "SELECT count(*) FROM service_access"), ::testing::ElementsAre("0"));
}

TEST_F(AccessTest, AServiceWithoutOptionsNeverMakesTheTable) {
  ASSERT_EQ(Run({"deploy", "web", "-c", "c1", "-d", "web.example.com", "-p", "8080"}).status, 0);
  EXPECT_THAT(Sql(db_, "SELECT count(*) FROM sqlite_master WHERE name = 'service_access'"),
              ::testing::ElementsAre("0"));
  ProcessResult r = Run({"access", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No access options for web\n");
  ProcessResult unknown = Run({"access", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(Last(unknown), "service not found: record not found");
  ProcessResult bad = Run({"deploy", "api", "-c", "c1", "-d", "api.example.com", "-p", "8080",
                           "--access", work_.Write("bad.json", R"({"rate_limit":{"average":0}})")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(Last(bad), "Deployment failed: invalid access options: rate_limit average 0 is below 1");
}

}  // namespace
}  // namespace tunnelsmith
