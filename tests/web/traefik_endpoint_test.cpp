// GET /api/traefik on a real server: the same routers and services as the Traefik file for the
// stored services, Traefik's schema, entity tags, and who may read it.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "internal/base/time.h"
#include "internal/db/service_protocols.h"
#include "internal/routes/traefik_manager.h"
#include "internal/web/traefik_config.h"
#include "tests/db/db_testing.h"
#include "tests/support/http_client.h"
#include "tests/support/traefik_schema.h"
#include "tests/web/web_testing.h"

namespace tunnelsmith::web {
namespace {

using testing::Fetch;
using testing::Get;
using testing::HttpReply;

const std::string kEmpty = R"({"http":{"routers":{},"services":{}}})"
                           "\n";

class TraefikEndpointTest : public ::testing::Test {
 protected:
  // Stores a service and adds its routes to a Traefik file, as a deployment would.
  void Deploy(const std::string& name, const std::string& domain, int64_t port) {
    db::Service s{.Name = name,
                  .ContainerName = "box",
                  .Domain = domain,
                  .LocalPort = 8080,
                  .RemotePort = port,
                  .Status = "active"};
    ASSERT_TRUE(server_->database().DB->Create(s));
    ASSERT_TRUE(file_->AddService(name, domain, port));
  }
  HttpReply Traefik(const std::string& headers = "", const std::string& method = "GET") {
    return Fetch(server_->port(), Get("/api/traefik", headers, method), method == "HEAD");
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::TestServer> server_ =
      std::make_unique<testing::TestServer>(dir_.Write("bin", "x"));
  std::unique_ptr<routes::TraefikManager> file_ =
      routes::NewTraefikManager(dir_.Write("traefik.yml", ""), "10.0.0.1");
};

TEST_F(TraefikEndpointTest, ServesWhatTheTraefikFileWouldHoldForTheStoredServices) {
  HttpReply empty = Traefik();
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Type"), "application/json");
  EXPECT_EQ(empty.body, kEmpty);

  Deploy("app10", "app10.example.com", 20010);
  Deploy("app2", "App2.Example.com", 20002);
  Deploy("123", "digits.example.com", 20003);
  Deploy("<b>&", "html.example.com", 20004);
  HttpReply r = Traefik();
  ASSERT_EQ(r.status, 200);
  const auto served = nlohmann::json::parse(r.body);
  EXPECT_EQ(served, testing::YamlToJson(testing::ReadFile(file_->ConfigPath())));
  EXPECT_THAT(testing::TraefikSchemaErrors(served), ::testing::IsEmpty());
  // One text for one set of services: names in the order of the file.
  std::vector<std::string> served_order, file_order;
  const auto ordered = nlohmann::ordered_json::parse(r.body);
  for (const auto& [name, router] : ordered["http"]["routers"].items())
    served_order.push_back(name);
  for (const auto& router : YAML::LoadFile(file_->ConfigPath())["http"]["routers"]) {
    file_order.push_back(router.first.as<std::string>());
  }
  EXPECT_THAT(served_order, ::testing::ElementsAre("<b>&", "123", "app2", "app10"));
  EXPECT_EQ(served_order, file_order);
  EXPECT_THAT(r.body,
              ::testing::HasSubstr(
                  R"("app10":{"loadBalancer":{"servers":[{"url":"http://10.0.0.1:20010"}]}})"));
}

TEST_F(TraefikEndpointTest, AnUnchangedConfigurationIsNotSentAgain) {
  Deploy("web", "web.example.com", 20001);
  HttpReply first = Traefik();
  const std::string tag = first.Header("ETag");
  ASSERT_THAT(tag, ::testing::MatchesRegex("\"[0-9a-f]{16}\""));

  for (const std::string& names : {tag, "W/" + tag, "\"other\", " + tag, std::string("*")}) {
    SCOPED_TRACE(names);
    HttpReply again = Traefik("If-None-Match: " + names + "\r\n");
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.Header("ETag"), tag);
  }
  EXPECT_EQ(Traefik("If-None-Match: \"other\"\r\n").status, 200);
  HttpReply head = Traefik("", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("ETag"), tag);
  EXPECT_EQ(Traefik("", "POST").status, 405);

  // A new service changes the body and its tag.
  Deploy("api", "api.example.com", 20002);
  HttpReply changed = Traefik("If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.Header("ETag"), tag);
  EXPECT_THAT(changed.body, ::testing::HasSubstr("api.example.com"));

  // So does a change that another process writes into the store.
  testing::Sql(server_->database().DB->path(),
               "UPDATE services SET domain = 'shop.example.com' WHERE name = 'api'");
  HttpReply written = Traefik("If-None-Match: " + changed.Header("ETag") + "\r\n");
  EXPECT_EQ(written.status, 200);
  EXPECT_THAT(written.body, ::testing::HasSubstr("shop.example.com"));
}

TEST_F(TraefikEndpointTest, WithATokenOnlyItsBearersMayRead) {
  server_ =
      std::make_unique<testing::TestServer>(dir_.File("bin"), HttpLimits{}, "", "tr4efik-token");
  const struct {
    std::string headers;
    int status;
    std::string body;
  } cases[] = {
      {"", 401,
       R"({"error":"unauthorized","success":false})"
       "\n"},
      {"Authorization: Bearer wrong\r\n", 401,
       R"({"error":"unauthorized","success":false})"
       "\n"},
      {"Authorization: Basic tr4efik-token\r\n", 401,
       R"({"error":"unauthorized","success":false})"
       "\n"},
      {"Authorization: Bearer tr4efik-token\r\n", 200, kEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    HttpReply r = Traefik(c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Has("WWW-Authenticate"), c.status == 401);
  }
}

// The first IPv4 address of this host that is not on the loopback interface, or "".
std::string OtherAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// The reply to GET /api/traefik sent to address:port, from this host's address that routes there.
std::string ReplyFrom(const std::string& address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string request = "GET /api/traefik HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, n);
    }
  }
  ::close(fd);
  return reply;
}

TEST_F(TraefikEndpointTest, WithoutATokenOnlyThisHostMayRead) {
  EXPECT_EQ(Traefik().status, 200);  // from 127.0.0.1
  const std::string other = OtherAddress();
  if (other.empty()) GTEST_SKIP() << "this host has no address besides loopback";
  testing::TestServer server(dir_.File("bin"), HttpLimits{}, "", "", other);
  const std::string reply = ReplyFrom(other, server.port());
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_THAT(reply, ::testing::EndsWith(
                         "\r\n\r\n{\"error\":\"forbidden: without server.traefik_token only this "
                         "host may read the Traefik configuration\",\"success\":false}\n"));
}

TEST(LoopbackClientTest, KnowsTheLoopbackAddresses) {
  const struct {
    std::string remote;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:5000", true}, {"127.8.9.10:1", true},
      {"[::1]:5000", true},     {"[::ffff:127.0.0.1]:5", true},
      {"10.0.0.1:5000", false}, {"128.0.0.1:5000", false},
      {"[::2]:5000", false},    {"[::ffff:10.0.0.1]:5", false},
      {"garbage", false},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackClient(c.remote), c.loopback) << c.remote;
}

// tls services are TCP routers under "tcp", as the file holds them; raw tcp and udp services are
// in neither.
TEST_F(TraefikEndpointTest, TLSServicesAreTCPRoutersAndRawServicesHaveNone) {
  Deploy("web", "web.example.com", 20001);
  const auto store = [&](const std::string& name, const std::string& domain, int64_t port,
                         db::ServiceProtocol protocol) {
    db::Service s{.Name = name,
                  .ContainerName = "box",
                  .Domain = domain,
                  .LocalPort = 8080,
                  .RemotePort = port,
                  .Status = "active"};
    ASSERT_TRUE(server_->database().DB->Create(s));
    ASSERT_TRUE(db::SetServiceProtocol(*server_->database().DB, s.ID, protocol));
    const bool passthrough = db::Normalized(protocol).TLSMode == db::kTLSPassthrough;
    if (protocol.IsTLS()) {
      ASSERT_TRUE(file_->AddRoute({.Name = name,
                                   .Domain = domain,
                                   .RemotePort = port,
                                   .TLS = true,
                                   .Passthrough = passthrough}));
    }
  };
  store("mqtt", "mqtt.example.com", 20002, {.Protocol = "tls"});
  store("db", "db.example.com", 20003, {.Protocol = "tls", .TLSMode = "terminate"});
  store("game", "", 20004, {.Protocol = "tcp", .ProxyProtocol = "v2"});
  store("voice", "voice.example.com", 20005, {.Protocol = "udp"});

  HttpReply r = Traefik();
  ASSERT_EQ(r.status, 200);
  const auto served = nlohmann::json::parse(r.body);
  EXPECT_EQ(served, testing::YamlToJson(testing::ReadFile(file_->ConfigPath())));
  EXPECT_THAT(testing::TraefikSchemaErrors(served), ::testing::IsEmpty());
  EXPECT_EQ(served["tcp"]["routers"]["mqtt"]["tls"], nlohmann::json({{"passthrough", true}}));
  EXPECT_EQ(served["tcp"]["services"]["db"]["loadBalancer"]["servers"][0]["address"],
            "10.0.0.1:20003");
  EXPECT_FALSE(served["http"]["routers"].contains("game"));
  EXPECT_FALSE(served["tcp"]["routers"].contains("voice"));
}

}  // namespace
}  // namespace tunnelsmith::web
