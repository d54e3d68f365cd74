// The management API on a real serve (the built executable on a real SQLite file, a real Traefik
// file and stand-in Incus containers): every route against tokens of every scope, inside and
// outside their limits; real changes that answer only once the Traefik file shows them; the
// remote commands; and secrets that never appear where they should not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/container_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/traefik_schema.h"

namespace tunnelsmith {
namespace {

using testing::Child;
using testing::ContainerFixture;
using testing::Fetch;
using ::testing::HasSubstr;
using testing::HttpReply;
using ::testing::Not;
using testing::ProcessResult;
using testing::TempDir;

const std::string kAdmin = "configured-admin-token";

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ContainerFixture::Supported()) GTEST_SKIP() << "needs root and unshare --mount";
    config_ = work_.Write(
        "tunnelsmith.yaml",
        "database:\n  path: " + work_.File("tunnelsmith.db") +
            "\nport_pool:\n  start: 20000\n  end: 20009\n"
            "frp:\n  server_addr: 10.0.0.1\n  server_port: 7000\n  token: frp-token\n"
            "traefik:\n  config_path: " +
            work_.Write("traefik.yml", "") + "\n  host_ip: 10.0.0.1\n" + RouteStoreSettings() +
            "health:\n  interval: 0\n  timeout: 1\n"
            "server:\n  host: 127.0.0.1\n  port: " +
            std::to_string(port_) + "\n  token: " + kAdmin + "\n  protect_reads: true\n");
    ProcessResult init = Run({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
    // Tokens before serve starts: the table is made by the first of them.
    secrets_["reader"] = Create({"reader", "--scope", "read", "--services", "web-*"});
    secrets_["deployer"] = Create({"deployer", "--scope", "deploy", "--services", "web-*",
                                   "--containers", "box", "--domains", "example.com"});
    secrets_["changer"] =
        Create({"changer", "--scope", "change", "--services", "web-*", "--domains", "example.com"});
    secrets_["deleter"] = Create({"deleter", "--scope", "delete", "--services", "web-*"});
    secrets_["checker"] = Create({"checker", "--scope", "check"});
    secrets_["admin"] = Create({"admin", "--scope", "admin"});
    secrets_["old"] = Create({"old", "--scope", "admin", "--expires", "30d"});
    secrets_["gone"] = Create({"gone", "--scope", "admin"});
    secrets_["none"] = "";
    secrets_["bad"] = "tsk_0000000000000000000000000000000000000000000000000000000000000000";
    secrets_["server.token"] = kAdmin;

    testing::ProcessOptions options = fixture_.Options();
    options.cwd = work_.path();
    serve_ =
        std::make_unique<Child>(testing::TunnelsmithArgv({"--config", config_, "serve"}), options);
    serve_->WaitForErr("Binary download: ");
    testing::WaitForListening(port_);
    for (const std::string name : {"web-a", "other"}) {
      const HttpReply r = Call("POST", "/api/services", "server.token", Body(name, "box"));
      ASSERT_EQ(r.status, 200) << r.body;
    }
  }

  // Lines under traefik: that choose the route store; none: the Traefik file.
  virtual std::string RouteStoreSettings() { return ""; }

  ProcessResult Run(std::vector<std::string> args, testing::ProcessOptions options = {}) {
    args.insert(args.begin(), {"--config", config_});
    options.cwd = work_.path();
    return testing::RunTunnelsmith(args, options);
  }

  // Creates a token and returns the secret that `token create` printed.
  std::string Create(std::vector<std::string> args) {
    args.insert(args.begin(), {"token", "create"});
    const ProcessResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.out, m, std::regex("tsk_[0-9a-f]{64}"))) << r.out;
    return m.empty() ? "" : m.str();
  }

  static std::string Body(const std::string& name, const std::string& container,
                          const std::string& domain = "") {
    return R"({"service_name":")" + name + R"(","container_name":")" + container +
           R"(","domain":")" + (domain.empty() ? name + ".example.com" : domain) +
           R"(","local_port":8080})";
  }

  HttpReply Call(const std::string& method, const std::string& target, const std::string& who,
                 const std::string& body = "") {
    std::string headers = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    const std::string& secret = secrets_.at(who);
    if (!secret.empty()) headers += "Authorization: Bearer " + secret + "\r\n";
    return Fetch(port_, testing::Get(target, headers, method) + body);
  }

  void Sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(work_.File("tunnelsmith.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  std::string Traefik() { return testing::ReadFile(work_.File("traefik.yml")); }

  ContainerFixture fixture_{{"box", "edge"}};
  TempDir work_;
  uint16_t port_ = testing::FreePort();
  std::string config_;
  std::map<std::string, std::string> secrets_;
  std::unique_ptr<Child> serve_;
};

TEST_F(ApiTest, EveryRouteAnswersEachScopeAndLimitWithItsStatus) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::vector<std::pair<std::string, int>> who;  // token, status
  } cases[] = {
      {"GET",
       "/api/services/web-a",
       "",
       {{"none", 401},
        {"bad", 401},
        {"reader", 200},
        {"deployer", 403},
        {"admin", 200},
        {"server.token", 200}}},
      {"GET", "/api/services/other", "", {{"reader", 403}, {"admin", 200}}},
      {"GET", "/api/services/web-nope", "", {{"reader", 404}, {"admin", 404}}},
      {"GET", "/api/services", "", {{"none", 401}, {"reader", 200}, {"changer", 403}}},
      {"GET", "/api/stats", "", {{"none", 401}, {"reader", 200}, {"deployer", 403}}},
      {"GET", "/api/ports", "", {{"none", 401}, {"reader", 200}, {"checker", 403}}},
      {"GET", "/api/services/web-a/checks", "", {{"none", 401}, {"reader", 200}}},
      {"GET", "/api/services/other/checks", "", {{"reader", 403}, {"admin", 200}}},
      {"POST",
       "/api/services?dry_run=true",
       Body("web-b", "box"),
       {{"none", 401}, {"deployer", 200}, {"reader", 403}, {"admin", 200}}},
      {"POST", "/api/services?dry_run=true", Body("shop", "box"), {{"deployer", 403}}},
      {"POST", "/api/services?dry_run=true", Body("web-b", "edge"), {{"deployer", 403}}},
      {"POST",
       "/api/services?dry_run=true",
       Body("web-b", "box", "web-b.example.org"),
       {{"deployer", 403}, {"admin", 200}}},
      {"PATCH",
       "/api/services/web-a?dry_run=true",
       R"({"local_port":9090})",
       {{"none", 401}, {"changer", 200}, {"reader", 403}, {"deleter", 403}, {"admin", 200}}},
      {"PATCH",
       "/api/services/web-a?dry_run=true",
       R"({"domain":"web-a.example.org"})",
       {{"changer", 403}, {"admin", 200}}},
      {"PATCH", "/api/services/other?dry_run=true", R"({"local_port":9090})", {{"changer", 403}}},
      {"PATCH",
       "/api/services/web-nope?dry_run=true",
       R"({"local_port":9090})",
       {{"changer", 404}}},
      {"DELETE",
       "/api/services/web-a?dry_run=true",
       "",
       {{"none", 401}, {"deleter", 200}, {"changer", 403}, {"admin", 200}}},
      {"DELETE", "/api/services/other?dry_run=true", "", {{"deleter", 403}}},
      {"DELETE", "/api/services/web-nope", "", {{"deleter", 404}}},
      {"POST",
       "/api/services/web-a/check?dry_run=true",
       "",
       {{"none", 401}, {"checker", 200}, {"reader", 403}, {"admin", 200}}},
      {"POST", "/api/services/web-nope/check", "", {{"checker", 404}}},
      {"GET", "/api/doctor", "", {{"none", 401}, {"checker", 200}, {"reader", 403}}},
      {"POST",
       "/api/doctor/fix?dry_run=true",
       "",
       {{"none", 401}, {"admin", 200}, {"checker", 403}, {"server.token", 200}}},
      {"GET", "/api/openapi.json", "", {{"none", 200}}},
  };
  for (const Case& c : cases) {
    for (const auto& [who, status] : c.who) {
      const std::string what = c.method + " " + c.target + " " + c.body + " as " + who;
      const HttpReply r = Call(c.method, c.target, who, c.body);
      EXPECT_EQ(r.status, status) << what << "\n" << r.body;
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << what;
      const auto reply = nlohmann::json::parse(r.body, nullptr, false);
      if (status != 200) {
        EXPECT_EQ(reply["success"], false) << what;
        EXPECT_TRUE(reply["error"].is_string()) << what;
      }
      if (status == 401) {
        EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer") << what;
      }
    }
  }
  // A limited reader sees only what its limits admit; the dry runs changed nothing.
  const auto list = nlohmann::json::parse(Call("GET", "/api/services", "reader").body);
  ASSERT_EQ(list["services"].size(), 1u) << list;
  EXPECT_EQ(list["services"][0]["name"], "web-a");
  EXPECT_EQ(nlohmann::json::parse(Call("GET", "/api/services", "admin").body)["total"], 2);
  EXPECT_THAT(Traefik(), HasSubstr("Host(`web-a.example.com`)"));
  EXPECT_THAT(Traefik(), Not(HasSubstr("web-b")));
  // A method a route does not take.
  EXPECT_EQ(Call("PUT", "/api/services/web-a", "admin").status, 405);
}

TEST_F(ApiTest, AccessOptionsAreChangedThroughPatchAndServedToTraefik) {
  const std::string options = R"({"ip_allow":{"ranges":["10.0.0.0/8"],"depth":0},)"
                              R"("rate_limit":{"average":5,"burst":10}})";
  HttpReply r = Call("PATCH", "/api/services/web-a?dry_run=true", "changer",
                     R"({"access":)" + options + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(nlohmann::json::parse(r.body)["plan"]["traefik_entries"].get<std::string>(),
              HasSubstr("        web-a-ratelimit:\n"));
  EXPECT_THAT(Traefik(), Not(HasSubstr("middlewares")));

  r = Call("PATCH", "/api/services/web-a", "changer", R"({"access":)" + options + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(Traefik(), HasSubstr("            middlewares:\n                - web-a-ipallow\n"
                                   "                - web-a-ratelimit\n"));
  const auto served = nlohmann::json::parse(Fetch(port_, testing::Get("/api/traefik")).body);
  EXPECT_EQ(served["http"]["routers"]["web-a"]["middlewares"],
            nlohmann::json::parse(R"(["web-a-ipallow","web-a-ratelimit"])"));
  EXPECT_EQ(served["http"]["middlewares"]["web-a-ratelimit"],
            nlohmann::json::parse(R"({"rateLimit":{"average":5,"burst":10}})"));
  EXPECT_THAT(testing::TraefikSchemaErrors(served), ::testing::IsEmpty());

  // Refused options change nothing; a clear password is no hash.
  const std::string before = Traefik();
  r = Call("PATCH", "/api/services/web-a", "changer",
           R"({"access":{"basic_auth":{"users":["alice:secret"]}}})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_THAT(r.body, HasSubstr("is not a hash"));
  EXPECT_EQ(Call("PATCH", "/api/services/web-a", "changer", R"({"access":"x"})").status, 400);
  EXPECT_EQ(Traefik(), before);

  r = Call("PATCH", "/api/services/web-a", "changer", R"({"access":{}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(Traefik(), Not(HasSubstr("middlewares")));
  EXPECT_THAT(Fetch(port_, testing::Get("/api/traefik")).body, Not(HasSubstr("middlewares")));
}

TEST_F(ApiTest, WritesAnswerOnceTheRouteStoreShowsThemAndNameTheToken) {
  HttpReply r = Call("PATCH", "/api/services/web-a", "changer",
                     R"({"domain":"web-new.example.com","local_port":9090})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body)["service"]["domain"], "web-new.example.com");
  // The answer came after the write: the file holds the new rule and not the old one.
  EXPECT_THAT(Traefik(), HasSubstr("Host(`web-new.example.com`)"));
  EXPECT_THAT(Traefik(), Not(HasSubstr("Host(`web-a.example.com`)")));
  const HttpReply traefik = Fetch(port_, testing::Get("/api/traefik"));
  EXPECT_THAT(traefik.body, HasSubstr("Host(`web-new.example.com`)"));
  EXPECT_THAT(traefik.body, Not(HasSubstr("Host(`web-a.example.com`)")));
  EXPECT_THAT(fixture_.ReadFile("box", "/opt/frp/frp_0.52.0_linux_amd64/frpc.ini"),
              HasSubstr("local_port = 9090"));
  const auto shown = nlohmann::json::parse(Call("GET", "/api/services/web-a", "reader").body);
  EXPECT_EQ(shown["service"]["local_port"], 9090);

  // A domain another service holds is refused and nothing changes.
  r = Call("PATCH", "/api/services/web-a", "admin", R"({"domain":"other.example.com"})");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_THAT(Traefik(), HasSubstr("Host(`web-new.example.com`)"));

  r = Call("POST", "/api/services", "deployer", Body("web-b", "box"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(Traefik(), HasSubstr("Host(`web-b.example.com`)"));

  r = Call("DELETE", "/api/services/web-a", "deleter");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(Traefik(), Not(HasSubstr("web-new.example.com")));
  EXPECT_EQ(Call("GET", "/api/services/web-a", "admin").status, 404);

  r = Call("POST", "/api/services/web-b/check", "checker");
  EXPECT_EQ(r.status, 200) << r.body;

  // A container that cannot be reached fails the change, which leaves everything as it was.
  fixture_.SetStopped("box", true);
  r = Call("PATCH", "/api/services/web-b", "admin",
           R"({"domain":"web-c.example.com","local_port":9191})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_THAT(r.body, HasSubstr("failed to deploy FRP Client"));
  // A deletion is refused rather than leave the port held by a frpc it could not stop.
  r = Call("DELETE", "/api/services/web-b", "admin");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_THAT(r.body, HasSubstr("nothing was deleted: container box cannot be reached"));
  fixture_.SetStopped("box", false);
  EXPECT_THAT(Traefik(), HasSubstr("Host(`web-b.example.com`)"));
  EXPECT_THAT(Traefik(), Not(HasSubstr("web-c")));
  const auto kept = nlohmann::json::parse(Call("GET", "/api/services/web-b", "admin").body);
  EXPECT_EQ(kept["service"]["local_port"], 8080);
  EXPECT_EQ(kept["service"]["domain"], "web-b.example.com");

  // The audit log names the token of each write.
  const ProcessResult list = Run({"list", "--json"});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(work_.File("tunnelsmith.db").c_str(), &db), SQLITE_OK);
  std::string audit;
  sqlite3_exec(
      db, "SELECT message FROM logs WHERE action = 'api' ORDER BY id",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += std::string(values[0]) + "\n";
        return 0;
      },
      &audit, nullptr);
  sqlite3_close(db);
  EXPECT_THAT(audit, HasSubstr("token changer: PATCH /api/services/web-a"));
  EXPECT_THAT(audit, HasSubstr("token deployer: POST /api/services"));
  EXPECT_THAT(audit, HasSubstr("token deleter: DELETE /api/services/web-a: deleted"));
}

// The same change with the routes in Redis: the answer comes once Redis holds the new rule, and
// the HTTP provider's document (built from the records) shows it too.
class ApiRedisTest : public ApiTest {
 protected:
  std::string RouteStoreSettings() override {
    return "  provider: redis\n  redis:\n    addr: " + redis_.Address() + "\n";
  }
  testing::RedisServer redis_;
};

TEST_F(ApiRedisTest, AChangedDomainIsAnsweredOnceRedisHoldsTheNewRule) {
  const std::string rule = "traefik/http/routers/web-a/rule";
  ASSERT_EQ(redis_.Keys().at(rule), "Host(`web-a.example.com`)");
  const HttpReply r =
      Call("PATCH", "/api/services/web-a", "changer", R"({"domain":"web-new.example.com"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(redis_.Keys().at(rule), "Host(`web-new.example.com`)");
  const HttpReply traefik = Fetch(port_, testing::Get("/api/traefik"));
  EXPECT_THAT(traefik.body, HasSubstr("Host(`web-new.example.com`)"));
  EXPECT_THAT(traefik.body, Not(HasSubstr("Host(`web-a.example.com`)")));
  EXPECT_EQ(Traefik(), "");
}

TEST_F(ApiTest, ExpiredAndRevokedTokensFailAndNoSecretIsWrittenAnywhere) {
  EXPECT_EQ(Call("GET", "/api/doctor", "old").status, 200);
  EXPECT_EQ(Call("GET", "/api/doctor", "gone").status, 200);
  Sql("UPDATE tokens SET expires_at = '2000-01-01 00:00:00' WHERE name = 'old'");
  ASSERT_EQ(Run({"token", "revoke", "gone"}).status, 0);
  for (const std::string who : {"old", "gone", "bad"}) {
    const HttpReply r = Call("DELETE", "/api/services/web-a", who);
    EXPECT_EQ(r.status, 401) << who;
    EXPECT_EQ(r.body, "{\"error\":\"unauthorized\",\"success\":false}\n") << who;
  }
  EXPECT_EQ(Call("GET", "/api/services/web-a", "admin").status, 200);

  const ProcessResult tokens = Run({"token", "list", "--json"});
  ASSERT_EQ(tokens.status, 0) << tokens.err;
  const auto listed = nlohmann::json::parse(tokens.out);
  EXPECT_EQ(listed["total"], 7);  // eight made, one revoked
  EXPECT_FALSE(listed["tokens"][0].contains("secret_hash"));
  const ProcessResult table = Run({"token", "list"});

  const std::string log =
      serve_->WaitForErr("API: refused DELETE /api/services/web-a from 127.0.0.1");
  EXPECT_THAT(log, HasSubstr("token old has expired"));
  const std::string everything = testing::ReadFile(work_.File("tunnelsmith.db")) + log +
                                 serve_->out() + tokens.out + tokens.err + table.out + table.err;
  for (const auto& [who, secret] : secrets_) {
    if (secret.empty() || who == "server.token") continue;
    EXPECT_THAT(everything, Not(HasSubstr(secret))) << who;
    EXPECT_THAT(everything, Not(HasSubstr(secret.substr(4)))) << who;
  }
  EXPECT_THAT(everything, Not(HasSubstr(kAdmin)));
}

TEST_F(ApiTest, RemoteCommandsChangeAndDeleteWithATokenFromTheEnvironment) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port_);
  auto remote = [&](const std::string& who, std::vector<std::string> args) {
    args.insert(args.begin(), "remote");
    testing::ProcessOptions options;
    options.cwd = work_.path();
    if (!secrets_.at(who).empty()) {
      options.env.push_back({"TUNNELSMITH_TOKEN", secrets_.at(who)});
    } else {
      options.unset.push_back("TUNNELSMITH_TOKEN");
    }
    return testing::RunTunnelsmith(args, options);
  };
  ProcessResult r = remote("changer", {"change", "web-a", "-s", url, "--port", "9191"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ Service 'web-a' changed successfully\n");

  r = remote("changer", {"change", "other", "-s", url, "--port", "9191"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              HasSubstr("Failed to change service: token changer may not act on service other "
                        "(403)"));

  r = remote("deleter", {"delete", "web-a", "-s", url, "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"message\":\"Service 'web-a' deleted successfully\",\"success\":true}\n");
  EXPECT_THAT(Traefik(), Not(HasSubstr("web-a")));

  r = remote("deleter", {"delete", "web-a", "-s", url, "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"error\":\"service not found: web-a\",\"success\":false}\n");

  r = remote("none", {"delete", "other", "-s", url});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("No token: set TUNNELSMITH_TOKEN to an API token"));
  r = remote("none", {"delete", "other", "-s", url, "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "{\"error\":\"No token: set TUNNELSMITH_TOKEN to an API token\",\"success\":false}\n");
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(secrets_.at("deleter"))));
}

}  // namespace
}  // namespace tunnelsmith
