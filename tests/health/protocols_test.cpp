// Health checks of services beyond HTTP: each protocol's probe path in a round with stand-in
// probes, and the real UDP probe against a datagram echo on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "internal/health/round.h"
#include "internal/routes/traefik_manager.h"

namespace tunnelsmith::health {
namespace {

class ProtocolProbes : public Probes {
 public:
  std::set<int64_t> open;                      // public ports that accept connections
  std::map<int64_t, std::string> udpFailures;  // by port
  std::map<int64_t, std::string> tlsFailures;  // by port
  std::vector<std::string> asked;

  base::Result<std::string> FrpcState(const std::string&, Deadline) override { return "active"; }
  AppAnswer App(const std::string&, int64_t port, const std::string&, Deadline) override {
    asked.push_back("app " + std::to_string(port));
    return {AppAnswer::Stage::kAnswered, "HTTP/1.1 200 OK", 1};
  }
  bool Accepts(const std::string& host, int64_t port, Deadline) override {
    asked.push_back("accepts " + host + ":" + std::to_string(port));
    return host == "10.0.0.1" && open.contains(port);
  }
  std::optional<std::string> TraefikRouter(const std::string&, Deadline) override {
    return std::nullopt;
  }
  TlsAnswer Tls(const std::string&, Deadline) override { return {}; }
  std::optional<std::string> Udp(const std::string&, int64_t port, const std::string& payload,
                                 const std::string& expect, Deadline) override {
    asked.push_back("udp " + std::to_string(port) + " " + payload + "/" + expect);
    auto it = udpFailures.find(port);
    return it == udpFailures.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::optional<std::string> TlsHandshake(const std::string&, int64_t port,
                                          const std::string& domain, Deadline) override {
    asked.push_back("handshake " + std::to_string(port) + " " + domain);
    auto it = tlsFailures.find(port);
    return it == tlsFailures.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

db::Service Service(const std::string& name, int64_t port) {
  return {.ID = static_cast<uint64_t>(port),
          .Name = name,
          .ContainerName = "box",
          .Domain = name + ".example.com",
          .RemotePort = port,
          .Status = "active"};
}

std::vector<std::string> Round(ProtocolProbes& probes, const std::vector<db::Service>& services,
                               const std::map<uint64_t, db::ServiceProtocol>& protocols,
                               const Settings& settings, const RouteFile& routes) {
  const auto store = routes::NewTraefikManager("", "10.0.0.1");
  const auto results = RunRound(
      services,
      {.settings = settings,
       .probes = probes,
       .routes = routes,
       .hostIP = "10.0.0.1",
       .backendURL = [&](int64_t port) { return store->BackendURL(port); },
       .protocols = protocols,
       .expectedEntry = [&](const routes::RouteSpec& r) { return store->ExpectedEntry(r); }});
  std::vector<std::string> states;
  for (const Result& r : results) states.push_back(r.name + " " + r.state + ": " + r.detail);
  return states;
}

const std::string kMqttRoute =
    "tcp:\n  routers:\n    mqtt:\n      entryPoints: [websecure]\n"
    "      rule: HostSNI(`mqtt.example.com`)\n      service: mqtt\n"
    "      tls: {passthrough: true}\n"
    "  services:\n    mqtt:\n      loadBalancer:\n        servers:\n"
    "          - address: 10.0.0.1:5\n";

TEST(HealthProtocolsTest, EachProtocolIsProbedItsOwnWay) {
  ProtocolProbes probes;
  probes.open = {1, 5, 6};
  probes.udpFailures[4] = "no UDP reply from 10.0.0.1:4 within 5 s";
  probes.tlsFailures[6] = "no TLS handshake with 10.0.0.1:6 for tls2.example.com: reset";
  const std::vector<db::Service> services = {
      Service("game", 1), Service("down", 2), Service("voice", 3), Service("mute", 4),
      Service("mqtt", 5), Service("tls2", 6), Service("tls3", 7)};
  const std::map<uint64_t, db::ServiceProtocol> protocols = {
      {1, {.Protocol = "tcp"}},
      {2, {.Protocol = "tcp"}},
      {3, {.Protocol = "udp"}},
      {4, {.Protocol = "udp"}},
      {5, {.Protocol = "tls"}},
      {6, {.Protocol = "tls"}},
      {7, {.Protocol = "tls", .TLSMode = "terminate"}}};
  probes.open.insert(7);
  const Settings settings{
      .parallel = 1, .exposureHosts = {"192.0.2.7"}, .udpPayload = "ping", .udpExpect = "pong"};
  const RouteFile routes = RouteFile::Parse(kMqttRoute);
  EXPECT_EQ(Round(probes, services, protocols, settings, routes),
            (std::vector<std::string>{
                "game running: public port 10.0.0.1:1 accepts connections",
                "down tunnel_down: public port 10.0.0.1:2 accepts no connection",
                "voice running: UDP reply from 10.0.0.1:3",
                "mute app_down: no UDP reply from 10.0.0.1:4 within 5 s",
                "mqtt running: TLS handshake with 10.0.0.1:5 for mqtt.example.com",
                "tls2 app_down: no TLS handshake with 10.0.0.1:6 for tls2.example.com: reset",
                "tls3 route_missing: TCP router tls3 is missing from the Traefik file",
            }));
  // Raw services are never looked for around Traefik, and no HTTP request goes to any of them.
  for (const std::string& probe : probes.asked) {
    EXPECT_TRUE(probe.find("192.0.2.7:1") == std::string::npos) << probe;
    EXPECT_TRUE(!probe.starts_with("app ")) << probe;
  }
  EXPECT_NE(std::ranges::find(probes.asked, "udp 3 ping/pong"), probes.asked.end());

  // Without a payload a udp service is checked up to its frpc.
  ProtocolProbes quiet;
  EXPECT_EQ(Round(quiet, {Service("voice", 3)}, protocols, {}, routes),
            (std::vector<std::string>{
                "voice running: frpc is active (no UDP probe: health.udp_payload is not set)"}));
  EXPECT_TRUE(quiet.asked.empty());
}

// The real probe: one datagram out, the reply's beginning compared.
TEST(HealthProtocolsTest, TheUDPProbeWantsTheExpectedReply) {
  const int echo = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(echo, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(echo, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(echo, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int64_t port = ntohs(address.sin_port);
  std::thread answer([echo] {
    // Two datagrams: each answered with "pong " and what came.
    for (int i = 0; i < 2; ++i) {
      char buffer[512];
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = ::recvfrom(echo, buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 0) return;
      const std::string reply = "pong " + std::string(buffer, static_cast<size_t>(n));
      ::sendto(echo, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  });
  const Settings settings{.timeout = std::chrono::seconds(5)};
  const auto probes = NewProbes(settings, nullptr, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  EXPECT_EQ(probes->Udp("127.0.0.1", port, "ping", "pong ping", deadline), std::nullopt);
  EXPECT_EQ(probes->Udp("127.0.0.1", port, "x", "hello", deadline),
            "UDP reply from 127.0.0.1:" + std::to_string(port) +
                " is \"pong x\", want one beginning with \"hello\"");
  answer.join();
  ::close(echo);
}

}  // namespace
}  // namespace tunnelsmith::health
