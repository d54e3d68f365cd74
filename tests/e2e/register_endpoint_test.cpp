// POST /api/register on a real serve (the built executable on a real SQLite file, a real Traefik
// file and stand-in Incus containers that run the provisioning for real), spoken to on the wire
// and through the register command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/yaml/yaml_reader.h"
#include "tests/support/child.h"
#include "tests/support/container_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

using testing::Child;
using testing::ContainerFixture;
using testing::Fetch;
using ::testing::HasSubstr;
using testing::HttpReply;
using ::testing::Not;
using testing::ProcessResult;
using ::testing::StartsWith;
using testing::StripLogTimes;
using testing::TempDir;

const std::string kToken = "s3cret-registration-token";
const std::string kAuthorization = "Bearer " + kToken;

// {"container_name":...} with the three names and the port in any order callers like.
std::string Body(const std::string& name, int64_t port = 8080,
                 const std::string& container = "box") {
  return R"({"service_name":")" + name + R"(","container_name":")" + container + R"(","domain":")" +
         name + R"(.example.com","local_port":)" + std::to_string(port) + "}";
}

class RegisterEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ContainerFixture::Supported()) GTEST_SKIP() << "needs root and unshare --mount";
    ProcessResult init = testing::RunTunnelsmith({"--config", Config(kToken), "init"});
    ASSERT_EQ(init.status, 0) << init.err;
  }

  // A configuration with a pool of two ports and, when it is not empty, `token` as server.token.
  std::string Config(const std::string& token) {
    return work_.Write(
        "tunnelsmith.yaml",
        "database:\n  path: " + work_.File("tunnelsmith.db") +
            "\nport_pool:\n  start: 20000\n  end: 20001\n"
            "frp:\n  server_addr: 10.0.0.1\n  server_port: 7000\n  token: frp-token\n"
            "traefik:\n  config_path: " +
            work_.Write("traefik.yml", "") +
            "\n  host_ip: 10.0.0.1\n"
            "server:\n  host: 127.0.0.1\n  port: " +
            std::to_string(port_) + "\n" + (token.empty() ? "" : "  token: " + token + "\n"));
  }

  // Starts serve and waits until it accepts connections.
  void Serve(const std::string& token = kToken) {
    testing::ProcessOptions options = fixture_.Options();
    options.cwd = work_.path();
    serve_ = std::make_unique<Child>(testing::TunnelsmithArgv({"--config", Config(token), "serve"}),
                                     options);
    serve_->WaitForErr("Binary download: ");
    testing::WaitForListening(port_);
  }

  HttpReply Post(const std::string& body, const std::string& authorization = kAuthorization,
                 const std::string& method = "POST") {
    std::string headers = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!authorization.empty()) headers += "Authorization: " + authorization + "\r\n";
    return Fetch(port_, testing::Get("/api/register", headers, method) + body);
  }

  ProcessResult Register(std::vector<std::string> args, testing::ProcessOptions options = {}) {
    args.insert(args.begin(), "register");
    options.cwd = work_.path();
    options.unset.push_back("TUNNELSMITH_TOKEN");
    return testing::RunTunnelsmith(args, options);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Everything serve has logged so far, without the times.
  std::string Log(const std::string& until) { return StripLogTimes(serve_->WaitForErr(until)); }

  ContainerFixture fixture_{{"box"}};
  TempDir work_;
  uint16_t port_ = testing::FreePort();
  std::unique_ptr<Child> serve_;
};

void ExpectPlain(const HttpReply& r, int status, const std::string& body, const std::string& what) {
  EXPECT_EQ(r.status, status) << what;
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_FALSE(r.Has("Allow")) << what;
  EXPECT_EQ(r.body, body) << what;
}

void ExpectJson(const HttpReply& r, int status, const std::string& body, const std::string& what) {
  EXPECT_EQ(r.status, status) << what;
  EXPECT_EQ(r.Header("Content-Type"), "application/json") << what;
  EXPECT_EQ(r.body, body) << what;
}

TEST_F(RegisterEndpointTest, ChecksMethodThenTokenThenBodyBeforeDeploying) {
  Serve();
  struct Case {
    std::string method;
    std::string authorization;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      // The method first, whatever else the request holds.
      {"GET", "", "", 405, "Method not allowed\n"},
      {"PUT", kAuthorization, Body("web"), 405, "Method not allowed\n"},
      {"post", kAuthorization, Body("web"), 405, "Method not allowed\n"},
      // Then the token.
      {"POST", "", Body("web"), 401, ""},
      {"POST", "Bearer wrong", Body("web"), 401, ""},
      {"POST", kAuthorization + "x", Body("web"), 401, ""},
      {"POST", kAuthorization.substr(0, kAuthorization.size() - 1), Body("web"), 401, ""},
      {"POST", "Basic " + kToken, Body("web"), 401, ""},
      {"POST", kToken, Body("web"), 401, ""},
      {"POST", "Bearer", "", 401, ""},
      // Then the body: the scheme's capitals and the blanks after it do not matter.
      {"POST", "bEARER   " + kToken, "", 400, "Invalid request body\n"},
      {"POST", kAuthorization, "{", 400, "Invalid request body\n"},
      {"POST", kAuthorization, "[]", 400, "Invalid request body\n"},
      {"POST", kAuthorization, R"({"service_name":"web","local_port":"8080"})", 400,
       "Invalid request body\n"},
      {"POST", kAuthorization, R"({"service_name":"web","local_port":8080.5})", 400,
       "Invalid request body\n"},
      {"POST", kAuthorization, R"({"service_name":"web","container_name":"box","domain":"d.e"})",
       400, "Missing required fields\n"},
      {"POST", kAuthorization, Body("web", 0), 400, "Missing required fields\n"},
      {"POST", kAuthorization, Body(""), 400, "Missing required fields\n"},
      {"POST", kAuthorization, Body("web", 8080, ""), 400, "Missing required fields\n"},
      {"POST", kAuthorization, R"({"service_name":"web","container_name":"box","local_port":1})",
       400, "Missing required fields\n"},
      {"POST", kAuthorization, "null", 400, "Missing required fields\n"},
  };
  for (const Case& c : cases) {
    const std::string what = c.method + " [" + c.authorization + "] " + c.body;
    const HttpReply r = Post(c.body, c.authorization, c.method);
    if (c.status == 401) {
      ExpectJson(r, 401, "{\"error\":\"unauthorized\",\"success\":false}\n", what);
      EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer") << what;
    } else {
      ExpectPlain(r, c.status, c.reply, what);
    }
  }

  // Nothing was deployed, nothing logged, and the token appears nowhere.
  EXPECT_THAT(Fetch(port_, testing::Get("/api/services")).body, HasSubstr("\"total\":0"));
  const std::string log = Log("Binary download: ");
  EXPECT_THAT(log, Not(HasSubstr("registration")));
  EXPECT_THAT(log + serve_->out(), Not(HasSubstr(kToken)));
}

TEST_F(RegisterEndpointTest, WithoutATokenRegistrationIsDisabled) {
  Serve(/*token=*/"");
  ExpectJson(
      Post(Body("web")), 403,
      "{\"error\":\"registration is disabled: server.token is not set\",\"success\":false}\n",
      "POST");
  ExpectJson(
      Post(Body("web"), ""), 403,
      "{\"error\":\"registration is disabled: server.token is not set\",\"success\":false}\n",
      "POST without Authorization");
  ExpectPlain(Post("", "", "GET"), 405, "Method not allowed\n", "GET");
  // The rest of the server stays open.
  EXPECT_EQ(Fetch(port_, testing::Get("/api/stats")).status, 200);
}

TEST_F(RegisterEndpointTest, DeploysAndAnswersEveryFailureWithItsText) {
  Serve();
  // Keys in other capitals, unknown keys and text after the object do not matter.
  HttpReply r = Post(R"({"Service_Name":"web","CONTAINER_NAME":"box","Domain":"web.example.com",)"
                     R"("LOCAL_PORT":8080,"extra":[1]} and then some)");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_THAT(r.body,
              StartsWith(R"({"message":"Service deployed successfully at https://web.example.com",)"
                         R"("service":{"id":1,"name":"web","container_name":"box",)"
                         R"("domain":"web.example.com","local_port":8080,"remote_port":20000,)"
                         R"("status":"active","created_at":")"));
  EXPECT_THAT(r.body, ::testing::EndsWith("},\"success\":true}\n"));
  const auto reply = nlohmann::json::parse(r.body);
  EXPECT_FALSE(reply["service"].contains("frpc_status"));
  EXPECT_FALSE(reply["service"].contains("last_check"));
  EXPECT_THAT(Log("Registration successful: "),
              HasSubstr("Received registration request: web (box:8080 -> web.example.com)\n"
                        "Starting deployment: web\n"));
  EXPECT_THAT(Log("(port 20000)\n"),
              HasSubstr("Registration successful: web -> https://web.example.com (port 20000)\n"));
  EXPECT_TRUE(fixture_.Exists("box", "/opt/frp/frp_0.52.0_linux_amd64/frpc.ini"));

  struct Case {
    std::string body;
    std::string error;
  } failures[] = {
      {Body("web"), "validation failed: service name already exists: web"},
      {Body("neg", -5), "validation failed: invalid local port: -5"},
      {Body("ghost", 8080, "no-such-box"), "failed to deploy FRP Client: "},
  };
  for (const Case& c : failures) {
    r = Post(c.body);
    EXPECT_EQ(r.status, 500) << c.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    const auto failure = nlohmann::json::parse(r.body);
    EXPECT_THAT(failure["error"].get<std::string>(), StartsWith(c.error)) << c.body;
    EXPECT_EQ(r.body,
              nlohmann::json({{"error", failure["error"]}, {"success", false}}).dump() + "\n");
    EXPECT_THAT(Log("Registration failed: " + c.error),
                HasSubstr("Registration failed: " + c.error));
  }

  // The port taken for the container that does not exist went back: the pool's second port goes
  // to the next service, and after that there is none.
  EXPECT_EQ(Post(Body("api")).status, 200);
  ExpectJson(Post(Body("more")), 500,
             "{\"error\":\"failed to allocate port: no free ports available\",\"success\":false}\n",
             "exhausted");
  const auto services = nlohmann::json::parse(Fetch(port_, testing::Get("/api/services")).body);
  EXPECT_EQ(services["total"], 2);
  EXPECT_EQ(services["services"][0]["remote_port"], 20001);
}

// A registration runs its whole deployment on the connection's thread, whose stack is smaller
// than a program's: the deepest Traefik file the reader takes in is read and written back there.
TEST_F(RegisterEndpointTest, DeploysIntoTheDeepestTraefikFileTheReaderTakes) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  size_t depth = 1;
  while (depth < 100000 && yaml::ReadYaml(nested(depth * 2)).has_value()) depth *= 2;
  for (size_t step = depth / 2; step > 0; step /= 2) {
    if (yaml::ReadYaml(nested(depth + step)).has_value()) depth += step;
  }
  Serve();
  const std::string deep = nested(depth - 1);  // under one mapping
  work_.Write("traefik.yml", "deep: " + deep + "\nhttp:\n  routers: {}\n  services: {}\n");
  HttpReply r = Post(Body("web"));
  EXPECT_EQ(r.status, 200) << r.body;
  const std::string written = testing::ReadFile(work_.File("traefik.yml"));
  EXPECT_TRUE(yaml::ReadYaml(written).has_value()) << "nested " << depth << " deep";
  EXPECT_THAT(written, HasSubstr("Host(`web.example.com`)"));
}

// A service beyond HTTP through the endpoint and the command: no domain needed for udp, the
// reply says where it is reached, and the record is as for any other service.
TEST_F(RegisterEndpointTest, RegistersServicesBeyondHTTP) {
  Serve();
  HttpReply r =
      Post(R"({"service_name":"voice","container_name":"box","local_port":9987,"protocol":"udp"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto reply = nlohmann::json::parse(r.body);
  EXPECT_EQ(reply["address"], "udp://10.0.0.1:20000");
  EXPECT_EQ(reply["protocol"], "udp");
  EXPECT_EQ(reply["message"], "Service deployed successfully at udp://10.0.0.1:20000");
  EXPECT_EQ(reply["service"]["domain"], "");
  EXPECT_THAT(fixture_.ReadFile("box", "/opt/frp/frp_0.52.0_linux_amd64/frpc.ini"),
              ::testing::HasSubstr("[voice]\ntype = udp\n"));
  // Without a protocol a domain is required, as ever.
  ExpectPlain(Post(R"({"service_name":"x","container_name":"box","local_port":1})"), 400,
              "Missing required fields\n", "no domain");

  ProcessResult mqtt = Register({"mqtt", "-c", "box", "-d", "mqtt.example.com", "-p", "8883",
                                 "--protocol", "tls", "-s", Url(), "-t", kToken});
  EXPECT_EQ(mqtt.status, 0) << mqtt.err;
  EXPECT_THAT(mqtt.out, ::testing::HasSubstr("  Protocol:      tls\n"
                                             "  Port Mapping:  8883 (container) → 20001 (host)\n"
                                             "\nAccess: tls://mqtt.example.com:443\n"));
  EXPECT_THAT(testing::ReadFile(work_.File("traefik.yml")),
              ::testing::HasSubstr("rule: HostSNI(`mqtt.example.com`)"));
}

TEST_F(RegisterEndpointTest, RegisterCommandAgainstServe) {
  Serve();
  const std::vector<std::string> web = {"web", "-c", "box", "-d", "web.example.com", "-p", "8080"};
  auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };

  ProcessResult r = Register(with(web, {"-s", Url(), "-t", kToken}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Registering service 'web' to " + Url() +
                       "...\n"
                       "\n✓ Service registered successfully!\n"
                       "\nService Details:\n"
                       "  Name:          web\n"
                       "  Container:     box\n"
                       "  Domain:        web.example.com\n"
                       "  Port Mapping:  8080 (container) → 20000 (host)\n"
                       "\nAccess URL: https://web.example.com\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;  // the fatal line, or its beginning when it ends in ": "
  } cases[] = {
      {with(web, {"-s", Url(), "-t", kToken}),
       "Registration failed: validation failed: service name already exists: web\n"},
      {with(web, {"-s", Url()}), "Registration failed: unauthorized\n"},
      {with(web, {"-s", Url(), "-t", "wrong"}), "Registration failed: unauthorized\n"},
      {{"api", "-c", "", "-d", "api.example.com", "-p", "8080", "-s", Url(), "-t", kToken},
       "Failed to parse response: "},
      {{"api", "-c", "box", "-d", "api.example.com", "-p", "0", "-s", Url(), "-t", kToken},
       "Failed to parse response: "},
      // A trailing slash is dropped: the request reaches the endpoint.
      {with(web, {"-s", Url() + "/", "-t", kToken}),
       "Registration failed: validation failed: service name already exists: web\n"},
      {with(web, {"-s", "127.0.0.1:" + std::to_string(port_), "-t", kToken}),
       "Failed to connect to server: "},
  };
  for (const Case& c : cases) {
    r = Register(c.args);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 1) << what;
    if (c.err.ends_with(": ")) {
      EXPECT_THAT(StripLogTimes(r.err), StartsWith(c.err)) << what;
    } else {
      EXPECT_EQ(StripLogTimes(r.err), c.err) << what;
    }
  }

  // The token from the environment.
  testing::ProcessOptions options;
  options.env = {{"TUNNELSMITH_TOKEN", kToken}};
  r = Register({"api", "-c", "box", "-d", "api.example.com", "-p", "9090", "-s", Url()}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  Port Mapping:  9090 (container) → 20001 (host)\n"));
}

}  // namespace
}  // namespace tunnelsmith
