// The routes the console adds to the management API, on a real serve with stand-in containers:
// who a token is, the containers it may use, tokens made and revoked over HTTP, a service's audit
// entries and published configuration; each route against tokens of every kind, and the lists
// that follow the limits of the token presented. Also the console's own files and their policy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

using ::testing::HasSubstr;
using testing::HttpReply;
using ::testing::Not;
using testing::ProcessResult;
using Json = nlohmann::json;

const std::string kAdmin = "configured-admin-token";

class ConsoleApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::ContainerFixture::Supported()) GTEST_SKIP() << "needs root and unshare --mount";
    ASSERT_EQ(Run(Config(port_, "  console: true\n"), {"init"}).status, 0);
    secrets_["admin"] = Create({"admin", "--scope", "admin"});
    secrets_["narrow-admin"] = Create({"narrow-admin", "--scope", "admin", "--services", "web-*"});
    secrets_["boxer"] = Create({"boxer", "--scope", "read,deploy", "--containers", "box"});
    secrets_["reader"] = Create({"reader", "--scope", "read"});
    secrets_["deployer"] = Create({"deployer", "--scope", "deploy"});
    secrets_["none"] = "";
    secrets_["bad"] = "tsk_" + std::string(64, '0');
    secrets_["server.token"] = kAdmin;
    serve_ = Serve(port_, "  console: true\n");
    for (const auto& [name, container] :
         std::vector<std::pair<std::string, std::string>>{{"web-a", "box"}, {"web-edge", "edge"}}) {
      const HttpReply r =
          Call("POST", "/api/services", "server.token",
               R"({"service_name":")" + name + R"(","container_name":")" + container +
                   R"(","domain":")" + name + R"(.example.com","local_port":8080})");
      ASSERT_EQ(r.status, 200) << r.body;
    }
  }

  std::string Config(uint16_t port, const std::string& server) {
    return work_.Write(
        "tunnelsmith-" + std::to_string(port) + ".yaml",
        "database:\n  path: " + work_.File("tunnelsmith.db") +
            "\n  trace: false\nport_pool:\n  start: 20000\n  end: 20009\n"
            "frp:\n  server_addr: 127.0.0.1\n  server_port: 7000\n  token: frp-token\n"
            "traefik:\n  config_path: " +
            traefik_ + "\n  host_ip: 127.0.0.1\nhealth:\n  interval: 0\n  timeout: 1\n" +
            "server:\n  host: 127.0.0.1\n  port: " + std::to_string(port) + "\n  token: " + kAdmin +
            "\n" + server);
  }

  std::unique_ptr<testing::Child> Serve(uint16_t port, const std::string& server) {
    testing::ProcessOptions options = fixture_.Options();
    options.cwd = work_.path();
    auto child = std::make_unique<testing::Child>(
        testing::TunnelsmithArgv({"--config", Config(port, server), "serve"}), options);
    child->WaitForErr("Binary download: ");
    testing::WaitForListening(port);
    return child;
  }

  ProcessResult Run(const std::string& config, std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", config});
    testing::ProcessOptions options = fixture_.Options();
    options.cwd = work_.path();
    return testing::RunTunnelsmith(args, options);
  }

  std::string Create(std::vector<std::string> args) {
    args.insert(args.begin(), {"token", "create"});
    const ProcessResult r = Run(Config(port_, ""), args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.out, m, std::regex("tsk_[0-9a-f]{64}"))) << r.out;
    return m.empty() ? "" : m.str();
  }

  HttpReply Call(const std::string& method, const std::string& target, const std::string& who,
                 const std::string& body = "", uint16_t port = 0) {
    std::string headers = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    const std::string& secret = secrets_.at(who);
    if (!secret.empty()) headers += "Authorization: Bearer " + secret + "\r\n";
    return testing::Fetch(port ? port : port_, testing::Get(target, headers, method) + body);
  }

  // The names in a reply's list of objects.
  static std::vector<std::string> Names(const Json& list, const std::string& key = "name") {
    std::vector<std::string> names;
    for (const Json& item : list) names.push_back(item.at(key));
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::ContainerFixture fixture_{{"box", "edge"}};
  testing::TempDir work_;
  std::string traefik_ = work_.Write("traefik.yml", "");
  uint16_t port_ = testing::FreePort();
  std::map<std::string, std::string> secrets_;
  std::unique_ptr<testing::Child> serve_;
};

TEST_F(ConsoleApiTest, EveryNewRouteAnswersEachKindOfTokenWithItsStatus) {
  const std::string token = R"({"name":"made","scopes":["read"]})";
  struct Case {
    std::string method, target, body;
    std::vector<std::pair<std::string, int>> who;
  } cases[] = {
      {"GET",
       "/api/whoami",
       "",
       {{"none", 401}, {"bad", 401}, {"reader", 200}, {"deployer", 200}, {"server.token", 200}}},
      {"POST", "/api/whoami", "", {{"reader", 405}}},
      {"GET",
       "/api/containers",
       "",
       {{"none", 401}, {"reader", 403}, {"boxer", 200}, {"deployer", 200}, {"admin", 200}}},
      {"GET",
       "/api/tokens",
       "",
       {{"none", 401},
        {"reader", 403},
        {"narrow-admin", 403},
        {"admin", 200},
        {"server.token", 200}}},
      {"POST",
       "/api/tokens?dry_run=1",
       token,
       {{"none", 401}, {"deployer", 403}, {"narrow-admin", 403}, {"admin", 200}}},
      {"POST", "/api/tokens?dry_run=1", R"({"name":"reader","scopes":["read"]})", {{"admin", 409}}},
      {"POST", "/api/tokens", R"({"name":"x","scopes":["root"]})", {{"admin", 400}}},
      {"POST", "/api/tokens", R"({"name":"x"})", {{"admin", 400}}},
      {"POST", "/api/tokens", "[1]", {{"admin", 400}}},
      {"PUT", "/api/tokens", token, {{"admin", 405}}},
      {"DELETE",
       "/api/tokens/reader?dry_run=1",
       "",
       {{"none", 401}, {"narrow-admin", 403}, {"admin", 200}}},
      {"DELETE", "/api/tokens/nobody", "", {{"admin", 404}}},
      {"GET", "/api/tokens/reader", "", {{"admin", 405}}},
      // Always a token with read, also while the reads are open.
      {"GET",
       "/api/services/web-a/audit",
       "",
       {{"none", 401}, {"deployer", 403}, {"reader", 200}, {"boxer", 200}}},
      {"GET", "/api/services/web-edge/audit", "", {{"boxer", 403}, {"reader", 200}}},
      {"GET", "/api/services/web-nope/audit", "", {{"reader", 404}}},
      {"GET",
       "/api/services/web-a/config",
       "",
       {{"none", 401}, {"deployer", 403}, {"reader", 200}, {"boxer", 200}}},
      {"GET", "/api/services/web-edge/config", "", {{"boxer", 403}}},
      {"DELETE", "/api/services/web-a/config", "", {{"admin", 405}}},
  };
  for (const Case& c : cases) {
    for (const auto& [who, status] : c.who) {
      const std::string what = c.method + " " + c.target + " " + c.body + " as " + who;
      const HttpReply r = Call(c.method, c.target, who, c.body);
      EXPECT_EQ(r.status, status) << what << "\n" << r.body;
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << what;
      const Json reply = Json::parse(r.body, nullptr, false);
      ASSERT_FALSE(reply.is_discarded()) << what << "\n" << r.body;
      EXPECT_EQ(reply.value("success", false), status == 200) << what << "\n" << r.body;
    }
  }
  // Nothing above made or revoked a token.
  const Json tokens = Json::parse(Call("GET", "/api/tokens", "admin").body);
  EXPECT_THAT(Names(tokens["tokens"]),
              ::testing::ElementsAre("admin", "boxer", "deployer", "narrow-admin", "reader"));
}

TEST_F(ConsoleApiTest, ALimitedTokenSeesItsOwnContainersAndServicesOnly) {
  const Json who = Json::parse(Call("GET", "/api/whoami", "boxer").body);
  EXPECT_EQ(who["token"]["name"], "boxer");
  EXPECT_EQ(who["token"]["containers"], "box");
  EXPECT_EQ(who["token"]["scopes"], Json::parse(R"(["read","deploy"])"));
  EXPECT_EQ(who["protect_reads"], false);
  EXPECT_EQ(Json::parse(Call("GET", "/api/whoami", "server.token").body)["token"]["scopes"],
            Json::parse(R"(["admin"])"));

  EXPECT_THAT(Names(Json::parse(Call("GET", "/api/containers", "boxer").body)["containers"]),
              ::testing::ElementsAre("box"));
  EXPECT_THAT(Names(Json::parse(Call("GET", "/api/containers", "deployer").body)["containers"]),
              ::testing::ElementsAre("box", "edge"));

  // The list and the histories follow the presented token's limits; without a token, or with a
  // token that is not known, the open reads answer as always.
  const ProcessResult checked = Run(Config(port_, ""), {"check"});  // a result for each
  ASSERT_THAT(checked.out, HasSubstr("Checked: 2 services")) << checked.err;
  for (const auto& [who, names] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"boxer", {"web-a"}},
           {"reader", {"web-a", "web-edge"}},
           {"none", {"web-a", "web-edge"}},
           {"bad", {"web-a", "web-edge"}}}) {
    const Json list = Json::parse(Call("GET", "/api/services", who).body);
    EXPECT_EQ(Names(list["services"]), names) << who;
    EXPECT_EQ(list["total"], names.size()) << who;
    const Json history = Json::parse(Call("GET", "/api/history", who).body);
    std::vector<std::string> days;
    for (const auto& [name, day] : history["services"].items()) days.push_back(name);
    std::sort(days.begin(), days.end());
    EXPECT_EQ(days, names) << who;
  }
}

TEST_F(ConsoleApiTest, AServicesAuditAndPublishedConfigurationHoldNoSecret) {
  const Json audit = Json::parse(Call("GET", "/api/services/web-a/audit", "reader").body);
  ASSERT_GE(audit["entries"].size(), 2u);
  EXPECT_EQ(audit["entries"][0]["action"], "api");
  EXPECT_EQ(audit["entries"][0]["message"],
            "token server.token: POST /api/services: deployed at https://web-a.example.com");
  EXPECT_EQ(audit["entries"][1]["action"], "deploy");

  const HttpReply r = Call("GET", "/api/services/web-a/config", "reader");
  EXPECT_THAT(r.body, Not(HasSubstr("frp-token")));
  const Json config = Json::parse(r.body);
  const std::string section = config["frpc_section"];
  EXPECT_THAT(section, ::testing::StartsWith("[web-a]\ntype = tcp\n"));
  EXPECT_THAT(section, HasSubstr("local_port = 8080\n"));
  EXPECT_THAT(section, HasSubstr("remote_port = 20000\n"));
  EXPECT_THAT(section, Not(HasSubstr("[common]")));
  EXPECT_EQ(config["routes"]["store"], traefik_);
  EXPECT_EQ(config["routes"]["found"], config["routes"]["expected"]);
  EXPECT_EQ(config["routes"]["expected"]["rule"], "Host(`web-a.example.com`)");
  EXPECT_EQ(config["routes"]["expected"]["urls"], Json::parse(R"(["http://127.0.0.1:20000"])"));
  EXPECT_EQ(config["access"], Json::object());

  // With access options: their middlewares are expected and found, and a password hash is never
  // shown.
  const std::string hash = "$2y$05$dyDO7xWvQ4frHkN56DIayOadR7G7HlcCHhJClrOxPu59.jyUb6VP2";
  const HttpReply changed = Call("PATCH", "/api/services/web-a", "server.token",
                                 R"({"access":{"basic_auth":{"users":["alice:)" + hash +
                                     R"("]},"ip_allow":{"ranges":["10.0.0.0/8"]}}})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  const HttpReply again = Call("GET", "/api/services/web-a/config", "reader");
  EXPECT_THAT(again.body, Not(HasSubstr(hash)));
  const Json guarded = Json::parse(again.body);
  EXPECT_EQ(guarded["access"]["basic_auth"]["users"], Json::parse(R"(["alice:********"])"));
  EXPECT_EQ(guarded["access"]["ip_allow"]["ranges"], Json::parse(R"(["10.0.0.0/8"])"));
  EXPECT_FALSE(guarded["routes"]["expected"]["middlewares"].empty());
  EXPECT_EQ(guarded["routes"]["found"], guarded["routes"]["expected"]);
}

// A token made over HTTP: its secret is answered once and not kept by caches; it works at once,
// and stops working when revoked; the secret is in no log, audit entry or the database.
TEST_F(ConsoleApiTest, TokensAreMadeAndRevokedOverHttp) {
  const HttpReply plan = Call("POST", "/api/tokens?dry_run=true", "admin",
                              R"({"name":"ci","scopes":["read","check"],"expires":"30d"})");
  ASSERT_EQ(plan.status, 200) << plan.body;
  EXPECT_THAT(plan.body, Not(HasSubstr("tsk_")));
  EXPECT_EQ(Json::parse(plan.body)["plan"]["create"]["scopes"], Json::parse(R"(["read","check"])"));
  EXPECT_EQ(Call("GET", "/api/tokens", "admin").body.find("\"ci\""), std::string::npos);

  const HttpReply made = Call("POST", "/api/tokens", "admin",
                              R"({"name":"ci","scopes":["read","check"],"services":"web-*",)"
                              R"("expires":"30d"})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.Header("Cache-Control"), "no-store");
  const Json reply = Json::parse(made.body);
  const std::string secret = reply["secret"];
  ASSERT_THAT(secret, ::testing::MatchesRegex("tsk_[0-9a-f]{64}"));
  EXPECT_EQ(reply["token"]["services"], "web-*");
  EXPECT_FALSE(reply["token"]["expires_at"].is_null());
  EXPECT_EQ(Call("POST", "/api/tokens", "admin", R"({"name":"ci","scopes":["read"]})").status, 409);

  secrets_["ci"] = secret;
  EXPECT_EQ(Json::parse(Call("GET", "/api/whoami", "ci").body)["token"]["name"], "ci");
  EXPECT_EQ(Call("DELETE", "/api/tokens/ci", "admin").status, 200);
  EXPECT_EQ(Call("GET", "/api/whoami", "ci").status, 401);

  EXPECT_THAT(testing::ReadFile(work_.File("tunnelsmith.db")), Not(HasSubstr(secret)));
  serve_->Signal(SIGTERM);
  serve_->Wait();
  EXPECT_THAT(serve_->err(), HasSubstr("API: token admin creates token ci"));
  EXPECT_THAT(serve_->err(), HasSubstr("API: token admin revokes token ci"));
  EXPECT_THAT(serve_->err() + serve_->out(), Not(HasSubstr(secret)));
  const ProcessResult logs =
      testing::RunProcess({"sqlite3", work_.File("tunnelsmith.db"), "SELECT message FROM logs"});
  EXPECT_THAT(logs.out, HasSubstr("token admin: POST /api/tokens: created token ci"));
  EXPECT_THAT(logs.out, Not(HasSubstr(secret)));
}

// The console's files with their types and policy while server.console is on; with it off the
// paths are as unknown as ever.
TEST_F(ConsoleApiTest, ConsoleFilesAreServedOnlyWhenOn) {
  for (const auto& [path, type] : std::vector<std::pair<std::string, std::string>>{
           {"/console", "text/html; charset=utf-8"},
           {"/console/console.js", "text/javascript; charset=utf-8"},
           {"/console/texts.js", "text/javascript; charset=utf-8"},
           {"/console/console.css", "text/css; charset=utf-8"}}) {
    const HttpReply r = testing::Fetch(port_, testing::Get(path));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.Header("Content-Type"), type) << path;
    EXPECT_THAT(r.Header("Content-Security-Policy"),
                HasSubstr("default-src 'none'; script-src 'self'; style-src 'self'"));
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
  }
  const HttpReply page = testing::Fetch(port_, testing::Get("/console"));
  // No inline script or style: every script and style sheet is a file of its own.
  EXPECT_EQ(std::regex_search(page.body, std::regex("<script>|<style|style=\"| on[a-z]+=\"")),
            false);
  EXPECT_EQ(testing::Fetch(port_, testing::Get("/console", "", "POST")).status, 405);
  EXPECT_EQ(testing::Fetch(port_, testing::Get("/console/")).status, 404);

  const uint16_t off = testing::FreePort();
  auto closed = Serve(off, "");
  for (const std::string path : {"/console", "/console/console.js"}) {
    const HttpReply r = testing::Fetch(off, testing::Get(path));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

}  // namespace
}  // namespace tunnelsmith
