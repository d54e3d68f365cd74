// Deployments of services beyond HTTP: raw tcp and udp services on their public port (no route,
// the domain only a label), tls services through a TCP router, and what each leaves stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/deploy.h"
#include "internal/db/service_protocols.h"
#include "internal/routes/traefik_manager.h"
#include "tests/db/db_testing.h"
#include "tests/support/fake_executor.h"

namespace tunnelsmith::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ReadFile;
using testing::Sql;

class DeployProtocolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = db::NewDatabase(dbPath);
    ASSERT_TRUE(database) << database.error().message();
    database_ = std::move(*database);
    ASSERT_TRUE(database_.InitPortPool(20000, 20009, {}));
    pool = NewPortPool(database_);
    frpc = frpc::NewFRPCManager(executor, "203.0.113.5", 7000, "s3cret", "");
    traefik = routes::NewTraefikManager(traefikPath, "10.0.0.1");
    deployer = std::make_unique<Deployer>(*pool, *frpc, *traefik, database_.DB);
  }

  base::Result<db::Service> Deploy(const std::string& name, const std::string& domain, int64_t port,
                                   db::ServiceProtocol protocol) {
    return deployer->Deploy({.ServiceName = name,
                             .ContainerName = "box",
                             .Domain = domain,
                             .LocalPort = port,
                             .Protocol = std::move(protocol)});
  }

  // The frpc.ini text the last deployment wrote (it goes to standard input).
  std::string LastIni() const {
    std::string ini;
    for (const auto& call : executor->calls()) {
      if (call.command.find("frpc.ini") != std::string::npos && !call.input.empty()) {
        ini = call.input;
      }
    }
    return ini;
  }

  testing::Capture capture;
  testing::TempDir dir;
  std::string dbPath = dir.File("tunnelsmith.db");
  std::string traefikPath = dir.Write("traefik.yml", "");
  std::shared_ptr<testing::FakeExecutor> executor = std::make_shared<testing::FakeExecutor>();
  db::Database database_;
  std::unique_ptr<PortPool> pool;
  std::unique_ptr<frpc::FRPCManager> frpc;
  std::unique_ptr<routes::TraefikManager> traefik;
  std::unique_ptr<Deployer> deployer;
};

TEST_F(DeployProtocolsTest, EachProtocolIsForwardedAndRoutedItsOwnWay) {
  ASSERT_TRUE(Deploy("game", "", 25565, {.Protocol = "tcp", .ProxyProtocol = "v2"}));
  ASSERT_TRUE(Deploy("voice", "voice.example.com", 9987, {.Protocol = "udp"}));
  ASSERT_TRUE(Deploy("mqtt", "mqtt.example.com", 8883, {.Protocol = "tls"}));
  ASSERT_TRUE(Deploy("web", "web.example.com", 8080, {}));

  // One container, one frpc.ini: every service with its own proxy type and options.
  const std::string ini = LastIni();
  EXPECT_THAT(ini, HasSubstr("\n[game]\ntype = tcp\nlocal_ip = 127.0.0.1\nlocal_port = 25565\n"
                             "remote_port = 20000\nproxy_protocol_version = v2\n"));
  EXPECT_THAT(ini, HasSubstr("\n[voice]\ntype = udp\nlocal_ip = 127.0.0.1\nlocal_port = 9987\n"
                             "remote_port = 20001\n\n"));
  EXPECT_THAT(ini, HasSubstr("\n[mqtt]\ntype = tcp\nlocal_ip = 127.0.0.1\nlocal_port = 8883\n"
                             "remote_port = 20002\n\n"));
  EXPECT_THAT(ini, HasSubstr("\n[web]\ntype = tcp\nlocal_ip = 127.0.0.1\n"
                             "local_port = 8080\nremote_port = 20003\n"));

  // Routes for mqtt (a TCP router) and web only.
  auto entries = traefik->ListEntries();
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.Name + (e.TCP ? " (tcp)" : ""));
  EXPECT_THAT(names, ElementsAre("web", "mqtt (tcp)"));

  EXPECT_THAT(Sql(dbPath,
                  "SELECT service_id, protocol, proxy_protocol, tls_mode FROM "
                  "service_protocols ORDER BY service_id"),
              ElementsAre("1|tcp|v2|", "2|udp||", "3|tls||passthrough"));
  EXPECT_THAT(Sql(dbPath, "SELECT message FROM logs ORDER BY id"),
              ElementsAre("Service deployed successfully at tcp://203.0.113.5:20000",
                          "Service deployed successfully at udp://203.0.113.5:20001",
                          "Service deployed successfully at tls://mqtt.example.com:443",
                          "Service deployed successfully at https://web.example.com"));

  // A raw service's deletion leaves the route store as it is; the others drop their entries.
  const std::string before = ReadFile(traefikPath);
  ASSERT_TRUE(deployer->Delete("game"));
  ASSERT_TRUE(deployer->Delete("voice"));
  EXPECT_EQ(ReadFile(traefikPath), before);
  ASSERT_TRUE(deployer->Delete("mqtt"));
  EXPECT_THAT(ReadFile(traefikPath), HasSubstr("tcp:\n    routers: {}\n    services: {}\n"));
  EXPECT_THAT(Sql(dbPath, "SELECT service_id FROM service_protocols"), IsEmpty());
  EXPECT_THAT(LastIni(), HasSubstr("\n[web]\ntype = tcp\nlocal_ip = 127.0.0.1\n"
                                   "local_port = 8080\nremote_port = 20003\n"));
}

TEST_F(DeployProtocolsTest, DomainsOfRoutedServicesAreSharedByNoneAndLabelsByAny) {
  ASSERT_TRUE(
      Deploy("mqtt", "mqtt.example.com", 8883, {.Protocol = "tls", .TLSMode = "terminate"}));
  // tls and http take the host name alike; a raw service's label takes nothing.
  auto taken = Deploy("site", "MQTT.example.com", 8080, {});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            "validation failed: domain MQTT.example.com is already used by service mqtt");
  ASSERT_TRUE(Deploy("raw", "mqtt.example.com", 1883, {.Protocol = "tcp"}));
  ASSERT_TRUE(Deploy("site", "raw.example.com", 8080, {}));
  ASSERT_TRUE(Deploy("raw2", "raw.example.com", 1884, {.Protocol = "udp"}));
  EXPECT_THAT(ReadFile(traefikPath), HasSubstr("                certResolver: letsencrypt\n"
                                               "    services:\n"
                                               "        mqtt:\n"));
}

TEST_F(DeployProtocolsTest, RequestsThatCannotBePublishedAreRefusedBeforeAnything) {
  const struct {
    std::string domain;
    db::ServiceProtocol protocol;
    std::string error;
  } cases[] = {
      {"a.example.com",
       {.Protocol = "ftp"},
       "validation failed: invalid protocol: \"ftp\", want http, tcp, udp or tls"},
      {"",
       {.Protocol = "udp", .ProxyProtocol = "v2"},
       "validation failed: the PROXY protocol is for tcp services, not udp"},
      {"",
       {.Protocol = "tcp", .ProxyProtocol = "v3"},
       "validation failed: invalid PROXY protocol version: \"v3\", want v1 or v2"},
      {"",
       {.Protocol = "tcp", .TLSMode = "terminate"},
       "validation failed: a TLS mode is for tls services, not tcp"},
      {"a.example.com",
       {.Protocol = "tls", .TLSMode = "offload"},
       "validation failed: invalid TLS mode: \"offload\", want passthrough or terminate"},
      {"", {.Protocol = "tls"}, "validation failed: domain cannot be empty"},
      {"", {}, "validation failed: domain cannot be empty"},
      {"bad\nlabel",
       {.Protocol = "tcp"},
       "validation failed: invalid domain: must not contain control characters"},
  };
  for (const auto& c : cases) {
    auto refused = Deploy("svc", c.domain, 8080, c.protocol);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().message(), c.error);
  }
  EXPECT_THAT(executor->calls(), IsEmpty());
  EXPECT_THAT(Sql(dbPath, "SELECT count(*) FROM services"), ElementsAre("0"));
}

// Access options stand in front of an HTTP router; no other protocol has one.
TEST_F(DeployProtocolsTest, AccessOptionsAreForHTTPServicesOnly) {
  for (const std::string protocol : {"tcp", "udp", "tls"}) {
    auto refused = deployer->Deploy({.ServiceName = "svc",
                                     .ContainerName = "box",
                                     .Domain = "svc.example.com",
                                     .LocalPort = 8080,
                                     .Protocol = {.Protocol = protocol},
                                     .Access = {.Headers = routes::HeadersOption{}}});
    ASSERT_FALSE(refused) << protocol;
    EXPECT_EQ(refused.error().message(),
              "validation failed: access options are for http services, not " + protocol);
  }
  EXPECT_THAT(executor->calls(), IsEmpty());
}

TEST_F(DeployProtocolsTest, PlansShowTheSectionAndTheTCPRouter) {
  auto raw = deployer->Plan({.ServiceName = "voice",
                             .ContainerName = "box",
                             .Domain = "",
                             .LocalPort = 9987,
                             .Protocol = {.Protocol = "udp"}});
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_THAT(raw->FRPCIni, HasSubstr("\n[voice]\ntype = udp\n"));
  EXPECT_EQ(raw->TraefikEntries, "");
  auto tls = deployer->Plan({.ServiceName = "mqtt",
                             .ContainerName = "box",
                             .Domain = "mqtt.example.com",
                             .LocalPort = 8883,
                             .Protocol = {.Protocol = "tls"}});
  ASSERT_TRUE(tls) << tls.error().message();
  EXPECT_EQ(tls->TraefikEntries,
            "tcp:\n"
            "    routers:\n"
            "        mqtt:\n"
            "            entryPoints:\n"
            "                - websecure\n"
            "            rule: HostSNI(`mqtt.example.com`)\n"
            "            service: mqtt\n"
            "            tls:\n"
            "                passthrough: true\n"
            "    services:\n"
            "        mqtt:\n"
            "            loadBalancer:\n"
            "                servers:\n"
            "                    - address: 10.0.0.1:20000\n");
}

TEST_F(DeployProtocolsTest, AServiceBeyondHTTPIsNotChangedInPlace) {
  ASSERT_TRUE(Deploy("game", "", 25565, {.Protocol = "tcp"}));
  auto changed = deployer->Change({.ServiceName = "game", .LocalPort = 25566});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "validation failed: service game is a tcp service, which cannot be changed in place: "
            "delete it and deploy it again");
}

}  // namespace
}  // namespace tunnelsmith::core
