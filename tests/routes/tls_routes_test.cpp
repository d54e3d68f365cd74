// The TCP routers of tls services in the Traefik file: their layout, Traefik's schema, reading
// them back, and the refusals between a domain's HTTP router and its TLS router.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/routes/route_check.h"
#include "internal/routes/traefik_manager.h"
#include "tests/support/temp_dir.h"
#include "tests/support/traefik_schema.h"

namespace tunnelsmith::routes {
namespace {

using testing::ReadFile;
using testing::TempDir;

const std::string kShopAndMqtt =
    "http:\n"
    "    routers:\n"
    "        shop:\n"
    "            rule: Host(`shop.internal`)\n"
    "            service: shop\n"
    "            tls:\n"
    "                certResolver: letsencrypt\n"
    "    services:\n"
    "        shop:\n"
    "            loadBalancer:\n"
    "                servers:\n"
    "                    - url: http://10.0.0.1:20001\n"
    "tcp:\n"
    "    routers:\n"
    "        mqtt:\n"
    "            entryPoints:\n"
    "                - websecure\n"
    "            rule: HostSNI(`mqtt.internal`)\n"
    "            service: mqtt\n"
    "            tls:\n"
    "                passthrough: true\n"
    "    services:\n"
    "        mqtt:\n"
    "            loadBalancer:\n"
    "                servers:\n"
    "                    - address: 10.0.0.1:20002\n";

class TLSRoutesTest : public ::testing::Test {
 protected:
  std::string path() const { return dir.File("dynamic.yml"); }

  TempDir dir;
  std::unique_ptr<TraefikManager> manager = NewTraefikManager(dir.File("dynamic.yml"), "10.0.0.1");
  const RouteSpec mqtt{.Name = "mqtt",
                       .Domain = "mqtt.internal",
                       .RemotePort = 20002,
                       .TLS = true,
                       .Passthrough = true};
};

TEST_F(TLSRoutesTest, TCPRouterBesideHTTPRoutersInTraefiksSchemaAndReadBack) {
  dir.Write("dynamic.yml", "");
  ASSERT_TRUE(manager->AddService("shop", "shop.internal", 20001));
  ASSERT_TRUE(manager->AddRoute(mqtt));
  const std::string text = ReadFile(path());
  EXPECT_EQ(text, kShopAndMqtt);
  EXPECT_THAT(testing::TraefikSchemaErrors(testing::YamlToJson(text)), ::testing::IsEmpty());

  auto entries = manager->ListEntries();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1], manager->ExpectedEntry(mqtt));
  EXPECT_TRUE(CompareRoute(&(*entries)[1], manager->ExpectedEntry(mqtt)).Matches());
  // The HTTP entry of the same name is no TCP router: compared, it is missing.
  const RouteDifference asHTTP =
      CompareRoute(&(*entries)[1], manager->ExpectedEntry("mqtt", "mqtt.internal", 20002));
  EXPECT_TRUE(asHTTP.RouterMissing);

  // Removing the service drops exactly its TCP entries.
  ASSERT_TRUE(manager->RemoveService("mqtt"));
  EXPECT_EQ(ReadFile(path()), kShopAndMqtt.substr(0, kShopAndMqtt.find("tcp:\n")) +
                                  "tcp:\n    routers: {}\n    services: {}\n");
}

TEST_F(TLSRoutesTest, TerminationNamesTheResolverAndTheConfiguredEntryPoint) {
  dir.Write("dynamic.yml", "");
  manager->SetTLSEntryPoint("tls443");
  RouteSpec terminated = mqtt;
  terminated.Passthrough = false;
  ASSERT_TRUE(manager->AddRoute(terminated));
  const std::string text = ReadFile(path());
  EXPECT_THAT(text, ::testing::HasSubstr("            entryPoints:\n"
                                         "                - tls443\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("            tls:\n"
                                         "                certResolver: letsencrypt\n"));
  EXPECT_THAT(testing::TraefikSchemaErrors(testing::YamlToJson(text)), ::testing::IsEmpty());
  auto entry = manager->ReadEntry("mqtt");
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ(**entry, manager->ExpectedEntry(terminated));
  // A router changed by hand to pass TLS through differs in its TLS mode.
  RouteEntry changed = **entry;
  changed.Passthrough = true;
  EXPECT_TRUE(CompareRoute(&changed, manager->ExpectedEntry(terminated)).TLS);
}

TEST_F(TLSRoutesTest, ADomainHasEitherAnHTTPRouterOrATLSRouter) {
  dir.Write("dynamic.yml", "");
  ASSERT_TRUE(manager->AddRoute(mqtt));
  const base::Status http = manager->CheckNewRoute("web", "MQTT.internal");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().message(),
            "domain MQTT.internal is already used by Traefik TCP router "
            "mqtt in " +
                path());
  ASSERT_TRUE(manager->AddService("shop", "shop.internal", 20001));
  const base::Status tls = manager->CheckNewRoute("shop2", "shop.internal");
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().message(),
            "domain shop.internal is already used by Traefik router shop in " + path());
  // The name of a TCP router is taken too.
  EXPECT_FALSE(manager->CheckNewRoute("mqtt", "other.internal"));
  // Only while its TCP service still sends to the port does an undo remove it.
  auto kept = manager->RemoveServiceIfBackend("mqtt", manager->BackendAddress(20999));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  auto removed = manager->RemoveServiceIfBackend("mqtt", manager->BackendAddress(20002));
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
}

TEST_F(TLSRoutesTest, HTTPOnlyFilesGetNoTCPSection) {
  dir.Write("dynamic.yml", "");
  ASSERT_TRUE(manager->AddService("shop", "shop.internal", 20001));
  ASSERT_TRUE(manager->RemoveService("shop"));
  EXPECT_EQ(ReadFile(path()), "http:\n    routers: {}\n    services: {}\n");
  EXPECT_EQ(NewTraefikManager(path(), "fd00::1")->BackendAddress(20001), "[fd00::1]:20001");
}

}  // namespace
}  // namespace tunnelsmith::routes
