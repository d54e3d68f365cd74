// A round with stand-in probes: the first failing piece decides, each container is asked once,
// and no more probes run at once than health.parallel allows.
#include "internal/health/round.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace tunnelsmith::health {
namespace {

// Probes that answer from tables and count what runs at once.
class ScriptedProbes : public Probes {
 public:
  std::map<std::string, base::Result<std::string>> frpc;  // by container
  std::map<int64_t, AppAnswer> apps;                      // by port
  std::map<std::string, std::string> routers;             // by name: what is wrong
  std::map<std::string, TlsAnswer> certificates;          // by domain
  std::set<std::string> open;                             // "HOST:PORT" that accept connections

  base::Result<std::string> FrpcState(const std::string& container, Deadline deadline) override {
    std::lock_guard lock(mu_);
    ++asked_[container];
    deadlines_["frpc " + container].push_back(deadline);
    auto it = frpc.find(container);
    return it == frpc.end() ? base::Result<std::string>("active") : it->second;
  }
  AppAnswer App(const std::string&, int64_t port, const std::string&, Deadline deadline) override {
    Seen("app " + std::to_string(port), deadline);
    Enter();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Leave();
    auto it = apps.find(port);
    return it == apps.end() ? AppAnswer{AppAnswer::Stage::kAnswered, "HTTP/1.1 200 OK", 7}
                            : it->second;
  }
  bool Accepts(const std::string& host, int64_t port, Deadline deadline) override {
    Seen("accepts " + host + ":" + std::to_string(port), deadline);
    return open.contains(host + ":" + std::to_string(port));
  }
  std::optional<std::string> TraefikRouter(const std::string& name, Deadline deadline) override {
    Seen("router " + name, deadline);
    auto it = routers.find(name);
    return it == routers.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  TlsAnswer Tls(const std::string& domain, Deadline deadline) override {
    Seen("tls " + domain, deadline);
    auto it = certificates.find(domain);
    return it == certificates.end() ? TlsAnswer{} : it->second;
  }

  int asked(const std::string& container) {
    std::lock_guard lock(mu_);
    return asked_[container];
  }
  int most() {
    std::lock_guard lock(mu_);
    return most_;
  }
  // The deadlines each probe was given, by "frpc CONTAINER", "app PORT", "router NAME" and
  // "tls DOMAIN".
  std::map<std::string, std::vector<Deadline>> deadlines() {
    std::lock_guard lock(mu_);
    return deadlines_;
  }

 private:
  void Seen(const std::string& probe, Deadline deadline) {
    std::lock_guard lock(mu_);
    deadlines_[probe].push_back(deadline);
  }
  void Enter() {
    std::lock_guard lock(mu_);
    most_ = std::max(most_, ++running_);
  }
  void Leave() {
    std::lock_guard lock(mu_);
    --running_;
  }
  std::mutex mu_;
  std::map<std::string, int> asked_;
  std::map<std::string, std::vector<Deadline>> deadlines_;
  int running_ = 0;
  int most_ = 0;
};

db::Service Service(const std::string& name, const std::string& container, int64_t port) {
  return {.ID = static_cast<uint64_t>(port),
          .Name = name,
          .ContainerName = container,
          .Domain = name + ".example.com",
          .RemotePort = port,
          .Status = "active"};
}

std::string Routes(const std::vector<db::Service>& services) {
  std::string routers = "http:\n  routers:\n";
  std::string backends = "  services:\n";
  for (const db::Service& s : services) {
    routers += "    " + s.Name + ":\n      rule: Host(`" + s.Domain +
               "`)\n      service: " + s.Name + "\n      tls:\n        certResolver: letsencrypt\n";
    backends += "    " + s.Name + ":\n      loadBalancer:\n        servers:\n          - url: " +
                "http://10.0.0.1:" + std::to_string(s.RemotePort) + "\n";
  }
  return routers + backends;
}

TEST(RoundTest, TheFirstFailingPieceDecides) {
  ScriptedProbes probes;
  probes.frpc.emplace("gone", base::Fail("Error: Instance not found (exit status 1)"));
  probes.frpc.emplace("stopped", "failed");
  probes.apps[3] = {AppAnswer::Stage::kNoConnection, "connection to 10.0.0.1:3 refused"};
  probes.apps[4] = {AppAnswer::Stage::kNoStatusLine, "no HTTP status line within 5 s"};
  probes.routers["e"] = "Traefik reports router e@file disabled";
  probes.certificates["f.example.com"] = {TlsAnswer::Verdict::kInvalid, "certificate has expired"};
  probes.certificates["g.example.com"] = {TlsAnswer::Verdict::kExpiring, "expires on 2025-01-12"};
  const std::vector<db::Service> services = {
      Service("a", "gone", 1), Service("b", "stopped", 2), Service("c", "web", 3),
      Service("d", "web", 4),  Service("e", "web", 5),     Service("f", "web", 6),
      Service("g", "web", 7),  Service("h", "web", 8),     Service("i", "web", 9)};
  std::vector<db::Service> routed(services.begin(), services.end() - 1);
  const RouteFile routes = RouteFile::Parse(Routes(routed));  // i has no route
  const Settings settings{.apiURL = "http://traefik:8080", .tls = true};
  const auto results = RunRound(services, {.settings = settings,
                                           .probes = probes,
                                           .routes = routes,
                                           .hostIP = "10.0.0.1",
                                           .backendURL = [](int64_t port) {
                                             return "http://10.0.0.1:" + std::to_string(port);
                                           }});
  std::vector<std::string> states;
  for (const Result& r : results) states.push_back(r.name + " " + r.state + ": " + r.detail);
  EXPECT_EQ(states, (std::vector<std::string>{
                        "a container_down: Error: Instance not found (exit status 1)",
                        "b frpc_stopped: failed",
                        "c tunnel_down: connection to 10.0.0.1:3 refused",
                        "d app_down: no HTTP status line within 5 s",
                        "e route_error: Traefik reports router e@file disabled",
                        "f cert_invalid: certificate has expired",
                        "g cert_expiring: expires on 2025-01-12",
                        "h running: HTTP/1.1 200 OK in 7 ms",
                        "i route_missing: router i is missing from the Traefik file",
                    }));
  EXPECT_EQ(probes.asked("web"), 1);
}

// A public port that answers at the frp server's other address (or one listed) is exposed: after
// every state that means the service is down, before the certificate's.
TEST(RoundTest, APublicPortAnsweringAroundTraefikIsExposed) {
  ScriptedProbes probes;
  probes.apps[2] = {AppAnswer::Stage::kNoConnection, "connection to 10.0.0.1:2 refused"};
  probes.certificates["c.example.com"] = {TlsAnswer::Verdict::kInvalid, "certificate has expired"};
  probes.certificates["d.example.com"] = {TlsAnswer::Verdict::kInvalid, "certificate has expired"};
  probes.open = {"192.0.2.7:1", "192.0.2.7:2", "2001:db8::7:3"};
  const std::vector<db::Service> services = {Service("a", "web", 1), Service("b", "web", 2),
                                             Service("c", "web", 3), Service("d", "web", 4)};
  const RouteFile routes = RouteFile::Parse(Routes(services));
  const Settings settings{.tls = true, .exposureHosts = {"192.0.2.7", "2001:db8::7"}};
  const auto results = RunRound(services, {.settings = settings,
                                           .probes = probes,
                                           .routes = routes,
                                           .hostIP = "10.0.0.1",
                                           .backendURL = [](int64_t port) {
                                             return "http://10.0.0.1:" + std::to_string(port);
                                           }});
  std::vector<std::string> states;
  for (const Result& r : results) states.push_back(r.name + " " + r.state + ": " + r.detail);
  EXPECT_EQ(states, (std::vector<std::string>{
                        "a exposed: public port 192.0.2.7:1 accepts connections around Traefik "
                        "(no TLS, no middleware): set proxy_bind_addr in frps.ini to the address "
                        "Traefik connects to",
                        "b tunnel_down: connection to 10.0.0.1:2 refused",
                        "c exposed: public port [2001:db8::7]:3 accepts connections around "
                        "Traefik (no TLS, no middleware): set proxy_bind_addr in frps.ini to the "
                        "address Traefik connects to",
                        "d cert_invalid: certificate has expired",
                    }));
}

// A check's probes share one deadline, health.timeout from the check's start, the container's
// probe included: a service holds its place in the round for one time-out, not one per probe.
TEST(RoundTest, TheProbesOfOneCheckShareItsDeadline) {
  ScriptedProbes probes;
  const std::vector<db::Service> services = {Service("a", "web", 1), Service("b", "other", 2)};
  const RouteFile routes = RouteFile::Parse(Routes(services));
  const Settings settings{
      .timeout = std::chrono::seconds(7), .apiURL = "http://traefik:8080", .tls = true};
  const auto before = std::chrono::steady_clock::now();
  const auto results = RunRound(services, {.settings = settings,
                                           .probes = probes,
                                           .routes = routes,
                                           .hostIP = "10.0.0.1",
                                           .backendURL = [](int64_t port) {
                                             return "http://10.0.0.1:" + std::to_string(port);
                                           }});
  const auto after = std::chrono::steady_clock::now();
  ASSERT_EQ(results.size(), 2u);
  auto seen = probes.deadlines();
  for (const auto& [container, port, domain, name] :
       {std::tuple{"web", "1", "a.example.com", "a"}, {"other", "2", "b.example.com", "b"}}) {
    SCOPED_TRACE(name);
    const std::vector<Deadline> frpc = seen["frpc " + std::string(container)];
    ASSERT_EQ(frpc.size(), 1u);
    EXPECT_GE(frpc[0], before + settings.timeout);
    EXPECT_LE(frpc[0], after + settings.timeout);
    for (const std::string& probe : {"app " + std::string(port), "router " + std::string(name),
                                     "tls " + std::string(domain)}) {
      EXPECT_EQ(seen[probe], frpc) << probe;
    }
  }
}

TEST(RoundTest, ParallelProbesStayWithinTheLimit) {
  std::vector<db::Service> services;
  for (int i = 0; i < 64; ++i) {
    services.push_back(Service("s" + std::to_string(i), "c" + std::to_string(i % 4), 100 + i));
  }
  const RouteFile routes = RouteFile::Parse(Routes(services));
  for (int parallel : {1, 3, 8}) {
    ScriptedProbes counted;
    const Settings settings{.parallel = parallel};
    const auto results = RunRound(services, {.settings = settings,
                                             .probes = counted,
                                             .routes = routes,
                                             .hostIP = "10.0.0.1",
                                             .backendURL = [](int64_t port) {
                                               return "http://10.0.0.1:" + std::to_string(port);
                                             }});
    ASSERT_EQ(results.size(), services.size());
    EXPECT_TRUE(std::all_of(results.begin(), results.end(),
                            [](const Result& r) { return r.state == "running"; }));
    EXPECT_LE(counted.most(), parallel);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(counted.asked("c" + std::to_string(c)), 1);
  }
}

}  // namespace
}  // namespace tunnelsmith::health
