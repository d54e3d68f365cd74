#include "internal/core/doctor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/frpc/port_guard.h"
#include "internal/routes/traefik_manager.h"

namespace tunnelsmith::core {

using frpc::FRPCConfig;
using frpc::FRPCInspection;
using frpc::FRPCManager;
using frpc::GuardProof;
using frpc::NewFRPCManager;
using routes::NewNoRouteStore;
using routes::RouteEntry;
using routes::TraefikManager;

namespace {

db::Service Stored(uint64_t id, std::string name, std::string container, int64_t localPort,
                   int64_t remotePort) {
  db::Service s;
  s.ID = id;
  s.Name = std::move(name);
  s.ContainerName = std::move(container);
  s.Domain = s.Name + ".example.com";
  s.LocalPort = localPort;
  s.RemotePort = remotePort;
  s.Status = "active";
  return s;
}

db::Port Row(int64_t port, std::string_view status, std::string service = "",
             std::string container = "") {
  db::Port p;
  p.Port = port;
  p.Status = std::string(status);
  p.Domain = service.empty() ? "" : service + ".example.com";
  p.ServiceName = std::move(service);
  p.ContainerName = std::move(container);
  return p;
}

RouteEntry Foreign(std::string name, std::string url) {
  return {.Name = std::move(name),
          .HasRouter = true,
          .Rule = "Host(`other.example.com`)",
          .Service = "x",
          .CertResolver = "",
          .HasService = true,
          .URLs = {std::move(url)}};
}

class DiagnoseTest : public ::testing::Test {
 protected:
  // A consistent reading: s1 and s2 in c1, s3 in c2, c9 running without frpc, 30005 free and
  // 30009 reserved in the pool, and entries of others in the Traefik file (one at this host).
  Reading Consistent() const {
    Reading r;
    r.Services = {Stored(1, "s1", "c1", 8080, 30000), Stored(2, "s2", "c1", 8081, 30001),
                  Stored(3, "s3", "c2", 8080, 30002)};
    r.Routes.emplace();
    for (const db::Service& s : r.Services) {
      r.Ports[s.RemotePort] = Row(s.RemotePort, db::kPortUsed, s.Name, s.ContainerName);
      r.Routes->push_back(traefik.ExpectedEntry(s.Name, s.Domain, s.RemotePort));
    }
    r.Ports[30005] = Row(30005, db::kPortFree);
    r.Ports[30009] = Row(30009, db::kPortReserved);
    r.Routes->push_back(Foreign("elsewhere", "http://10.0.0.1:30005"));
    r.Routes->push_back(Foreign("beside", "http://192.0.2.2:8080"));
    r.Containers["c1"] = Running({0, 1}, r);
    r.Containers["c2"] = Running({2}, r);
    r.Containers["c9"] = {.State = "RUNNING", .FRPC = FRPCInspection{.State = "inactive"}};
    r.Owner = kOwner;
    return r;
  }

  // A running container where frpc forwards the services of `r` at `indexes`, as deployed.
  ContainerReading Running(std::vector<size_t> indexes, const Reading& r) const {
    std::vector<FRPCConfig> proxies;
    for (size_t i : indexes) {
      const db::Service& s = r.Services[i];
      proxies.push_back({s.ContainerName, s.Name, s.LocalPort, s.RemotePort, s.Domain});
    }
    return {.State = "RUNNING",
            .FRPC = FRPCInspection{.Installed = true,
                                   .UnitInstalled = true,
                                   .State = "active",
                                   .Config = frpc->generateConfig(proxies) + "\n",
                                   .Unit = FRPCManager::UnitText(kOwner),
                                   .Owner = kOwner}};
  }

  static constexpr const char* kOwner = "0a1b2c";

  std::vector<std::string> Lines(const Reading& r) const {
    std::vector<std::string> lines;
    for (const Finding& f : Diagnose(r, traefik, *frpc)) lines.push_back(FindingLine(f));
    return lines;
  }

  TraefikManager traefik{"/srv/traefik/dynamic.yml", "192.0.2.2"};
  std::unique_ptr<FRPCManager> frpc = NewFRPCManager(nullptr, "192.0.2.1", 7000, "tok", "");
};

TEST_F(DiagnoseTest, ConsistentStateHasNoFindings) {
  EXPECT_EQ(Lines(Consistent()), std::vector<std::string>{});
}

// Each case changes the consistent reading in one way and names every line that must follow.
TEST_F(DiagnoseTest, EachDriftGivesItsFindings) {
  auto entry = [](Reading& r, const std::string& name) -> RouteEntry& {
    for (RouteEntry& e : *r.Routes) {
      if (e.Name == name) return e;
    }
    throw std::invalid_argument(name);
  };
  auto ini = [](Reading& r, const std::string& c) -> std::string& {
    return *r.Containers[c].FRPC->Config;
  };
  auto replace = [](std::string& text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
  };
  struct Case {
    std::string name;
    std::function<void(Reading&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"port taken for a service that never got stored",
       [](Reading& r) { r.Ports[30004] = Row(30004, db::kPortUsed, "lost", "c1"); },
       {"stranded-port 30004 lost c1: port 30004 is used by lost, which is not stored; fix: free "
        "the port"}},
      {"port used without names",
       [](Reading& r) { r.Ports[30004] = Row(30004, db::kPortUsed); },
       {"stranded-port 30004: port 30004 is used by no service; fix: free the port"}},
      {"second port of a stored service",
       [](Reading& r) { r.Ports[30004] = Row(30004, db::kPortUsed, "s1", "c1"); },
       {"stranded-port 30004 s1 c1: port 30004 is used by s1, which holds port 30000; fix: free "
        "the port"}},
      {"names that would break the line are quoted",
       [](Reading& r) { r.Ports[30004] = Row(30004, db::kPortUsed, "a b\nc", "c1"); },
       {"stranded-port 30004 \"a b\\nc\" c1: port 30004 is used by \"a b\\nc\", which is not "
        "stored; fix: free the port"}},
      {"row of a service freed",
       [](Reading& r) { r.Ports[30000] = Row(30000, db::kPortFree); },
       {"port-not-held s1 30000: s1 holds port 30000, which the pool marks free; fix: mark the "
        "port used by s1"}},
      {"row of a service taken by a lost deployment",
       [](Reading& r) { r.Ports[30000] = Row(30000, db::kPortUsed, "lost", "c1"); },
       {"stranded-port 30000 lost c1: port 30000 is used by lost, which is not stored; fix: free "
        "the port",
        "port-not-held s1 30000: s1 holds port 30000, which the pool marks used by lost; fix: mark "
        "the port used by s1"}},
      {"row naming another container",
       [](Reading& r) { r.Ports[30000].ContainerName = "c7"; },
       {"port-not-held s1 30000: s1 holds port 30000, whose row names another container or "
        "domain; fix: mark the port used by s1"}},
      {"service on a reserved port",
       [](Reading& r) { r.Ports[30000] = Row(30000, db::kPortReserved); },
       {"port-not-held s1 30000: s1 holds port 30000, which the pool keeps reserved; fix: none: "
        "needs a person"}},
      {"service on a port outside the pool",
       [](Reading& r) { r.Ports.erase(30000); },
       {"port-not-held s1 30000: s1 holds port 30000, which is not in the pool; fix: none: needs "
        "a person"}},
      // The routes and the port rows of both services are left alone, and so are their
      // containers' frpc: forwarding them needs a port of its own for each first.
      {"two services on one port",
       [&](Reading& r) {
         r.Services[2].RemotePort = 30000;
         entry(r, "s3").URLs = {"http://192.0.2.2:30000"};
       },
       {"stranded-port 30002 s3 c2: port 30002 is used by s3, which holds port 30000; fix: free "
        "the port",
        "shared-port 30000 s1 s3: s1, s3 all hold port 30000; fix: none: needs a person",
        "frpc-config-differs c2: frpc.ini s3 differs in remote_port; fix: none: needs a person"}},
      {"entries of a service removed by hand",
       [](Reading& r) { std::erase_if(*r.Routes, [](auto& e) { return e.Name == "s2"; }); },
       {"route-missing s2: no router and no service for s2; fix: write the router and service "
        "from the record"}},
      {"router removed by hand",
       [&](Reading& r) { entry(r, "s2").HasRouter = false; },
       {"route-missing s2: no router for s2; fix: write the router and service from the record"}},
      {"rule and backend edited by hand",
       [&](Reading& r) {
         entry(r, "s2").Rule = "Host(`other.example.com`)";
         entry(r, "s2").URLs.push_back("http://192.0.2.2:30005");
       },
       {"route-differs s2: the rule and backend of s2 differ from the record; fix: write the "
        "router and service from the record"}},
      {"certificate resolver and service name edited by hand",
       [&](Reading& r) {
         entry(r, "s2").CertResolver = "staging";
         entry(r, "s2").Service = "s1";
       },
       {"route-differs s2: the service name and certificate resolver of s2 differ from the "
        "record; fix: write the router and service from the record"}},
      // Only a backend at this host and a port of the pool makes entries this system's.
      {"entries left by a deployment that never got stored",
       [](Reading& r) {
         r.Routes->push_back(Foreign("ghost", "http://192.0.2.2:30005"));
         r.Routes->push_back(Foreign("near", "http://192.0.2.2:30006"));
       },
       {"orphan-route ghost: the entries ghost send to http://192.0.2.2:30005, and no such "
        "service is stored; fix: remove the router and service"}},
      {"Traefik file unreadable",
       [](Reading& r) {
         r.Routes.reset();
         r.RoutesError = "failed to read config: yaml: bad";
       },
       {"routes-unreadable /srv/traefik/dynamic.yml: failed to read config: yaml: bad; fix: none: "
        "needs a person"}},
      {"frpc.ini of a container changed in every way",
       [&](Reading& r) {
         std::string& text = ini(r, "c1");
         replace(text, "token = tok", "token = old");
         replace(text, "remote_port = 30000", "remote_port = 30003");
         replace(text, "[s2]", "[old]");
       },
       {"frpc-config-differs c1: frpc.ini [common] differs in token; s1 differs in remote_port; "
        "lacks s2; has extra section old; fix: rewrite frpc.ini and restart frpc"}},
      {"frpc gone from a container",
       [](Reading& r) { r.Containers["c2"].FRPC = FRPCInspection{.State = "inactive"}; },
       {"frpc-config-differs c2: frp is not installed; frpc.ini is missing; the frpc unit is "
        "missing; fix: rewrite frpc.ini and restart frpc"}},
      {"frpc stopped",
       [](Reading& r) { r.Containers["c2"].FRPC->State = "failed"; },
       {"frpc-not-running c2: frpc is failed in c2; fix: restart frpc"}},
      {"frpc unit left where no service is stored",
       [](Reading& r) {
         r.Containers["c9"].FRPC->UnitInstalled = true;
         r.Containers["c9"].FRPC->Owner = kOwner;
       },
       {"orphan-frpc c9: the frpc unit is installed in c9, and none of its services is stored; "
        "fix: stop and remove the frpc unit"}},
      // Only a unit with this database's mark is its own to remove.
      {"unmarked frpc unit where no service is stored",
       [](Reading& r) { r.Containers["c9"].FRPC->UnitInstalled = true; },
       {"orphan-frpc c9: the frpc unit is installed in c9, and none of its services is stored; "
        "the unit carries no mark of this database; fix: none: needs a person"}},
      {"another database's frpc unit where no service is stored",
       [](Reading& r) {
         r.Containers["c9"].FRPC->UnitInstalled = true;
         r.Containers["c9"].FRPC->Owner = "99ff";
       },
       {}},
      {"frpc unit of an older version, or without the mark, in a container of stored services",
       [](Reading& r) {
         r.Containers["c1"].FRPC->Unit = FRPCManager::UnitText("");
         std::string& unit = *r.Containers["c2"].FRPC->Unit;
         unit.replace(unit.find("Restart=always"), 14, "Restart=on-failure");
       },
       {"frpc-config-differs c1: the frpc unit differs; fix: rewrite frpc.ini and restart frpc",
        "frpc-config-differs c2: the frpc unit differs; fix: rewrite frpc.ini and restart frpc"}},
      // After everything else, as the health state is after those of a service that is down.
      {"public port answering around Traefik",
       [](Reading& r) {
         r.Exposed = {{"s1", "192.0.2.1:30000"}};
       },
       {"exposed s1 192.0.2.1:30000: public port 192.0.2.1:30000 accepts connections around "
        "Traefik (no TLS, no middleware); fix: none: set proxy_bind_addr in frps.ini to the "
        "address Traefik connects to"}},
      {"container deleted",
       [](Reading& r) { r.Containers.erase("c2"); },
       {"container-missing s3 c2: container c2 of s3 does not exist; fix: none: run tunnelsmith "
        "delete s3"}},
      {"container stopped",
       [](Reading& r) { r.Containers["c2"] = {.State = "STOPPED"}; },
       {"container-stopped s3 c2: container c2 of s3 is stopped; fix: none: start the "
        "container"}},
      {"container that cannot be read",
       [](Reading& r) {
         r.Containers["c2"] = {.State = "RUNNING", .Error = "exit status 1\nOutput: no bash"};
       },
       {"container-unreadable c2: exit status 1\\nOutput: no bash; fix: none: needs a person"}},
  };
  for (const Case& c : cases) {
    Reading r = Consistent();
    c.change(r);
    EXPECT_EQ(Lines(r), c.want) << c.name;
  }
}

// With traefik.provider none the routes come from the records: an empty store is not a drift.
TEST_F(DiagnoseTest, AStoreThatKeepsNoRoutesIsNotCompared) {
  Reading r = Consistent();
  r.Routes.emplace();
  EXPECT_EQ(Lines(r).size(), 3u);  // the file: every service lacks its entries
  EXPECT_EQ(Diagnose(r, *NewNoRouteStore("192.0.2.2"), *frpc).size(), 0u);
}

TEST_F(DiagnoseTest, FindingsCarryWhatTheirRepairNeeds) {
  Reading r = Consistent();
  r.Ports[30004] = Row(30004, db::kPortUsed, "lost", "c1");
  r.Ports[30001] = Row(30001, db::kPortReserved);
  r.Containers.erase("c2");
  std::vector<Finding> findings = Diagnose(r, traefik, *frpc);
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_TRUE(findings[0].Fixable);
  EXPECT_EQ(findings[0].Port, 30004);
  EXPECT_EQ(findings[0].Container, "c1");
  EXPECT_FALSE(findings[1].Fixable);
  EXPECT_EQ(findings[1].ServiceID, 2u);
  EXPECT_FALSE(findings[2].Fixable);
}

// With the port guard on, each proxy of frpc.ini must carry the proof for its name and port; the
// proofs are compared but never shown. Without the key (a read-only run) they are only looked for.
TEST_F(DiagnoseTest, PortGuardProofsAreDifferencesOfFrpcIni) {
  const auto manager = [](std::optional<std::string> key) {
    return std::shared_ptr<FRPCManager>(
        NewFRPCManager(nullptr, "192.0.2.1", 7000, "tok", "", {}, std::move(key)));
  };
  const std::vector<std::string> proofsDiffer = {
      "frpc-config-differs c1: frpc.ini s1 differs in meta_tunnelsmith_proof; s2 differs in "
      "meta_tunnelsmith_proof; fix: rewrite frpc.ini and restart frpc",
      "frpc-config-differs c2: frpc.ini s3 differs in meta_tunnelsmith_proof; fix: rewrite "
      "frpc.ini and restart frpc"};
  struct Case {
    std::string name;
    std::optional<std::string> writtenWith, checkedWith;
    std::vector<std::string> want;
  } cases[] = {
      {"guard turned on over unguarded containers", std::nullopt, "key-a", proofsDiffer},
      {"proofs under another key", "key-b", "key-a", proofsDiffer},
      {"proofs under the key", "key-a", "key-a", {}},
      {"guard turned off: proofs left behind", "key-a", std::nullopt, {}},
      {"no key: missing proofs", std::nullopt, "", proofsDiffer},
      {"no key: proofs present", "key-b", "", {}},
  };
  for (const Case& c : cases) {
    frpc = NewFRPCManager(nullptr, "192.0.2.1", 7000, "tok", "", {}, c.writtenWith);
    const Reading r = Consistent();
    const std::shared_ptr<FRPCManager> checker = manager(c.checkedWith);
    std::vector<std::string> lines;
    for (const Finding& f : Diagnose(r, traefik, *checker)) lines.push_back(FindingLine(f));
    EXPECT_EQ(lines, c.want) << c.name;
    for (const std::string& line : lines) {
      for (const std::string key : {"key-a", "key-b"}) {
        EXPECT_EQ(line.find(GuardProof(key, "s1", 30000, "c1", r.Services[0].CreatedAt)),
                  std::string::npos)
            << c.name;
      }
    }
  }
}

// Services beyond HTTP: a udp one has no route and a udp section, a tls one its TCP router;
// both are compared as their deployment writes them.
TEST_F(DiagnoseTest, ServicesBeyondHTTPAreComparedTheirOwnWay) {
  const auto reading = [&] {
    Reading r = Consistent();
    r.Protocols = {{2, {.Protocol = "udp"}}, {3, {.Protocol = "tls", .TLSMode = "passthrough"}}};
    std::erase_if(*r.Routes, [](const RouteEntry& e) { return e.Name == "s2" || e.Name == "s3"; });
    r.Routes->push_back(traefik.ExpectedEntry(routes::RouteSpec{.Name = "s3",
                                                                .Domain = "s3.example.com",
                                                                .RemotePort = 30002,
                                                                .TLS = true,
                                                                .Passthrough = true}));
    std::vector<FRPCConfig> c1 = {ProxyOf(r.Services[0], {}),
                                  ProxyOf(r.Services[1], r.Protocols[2])};
    r.Containers["c1"].FRPC->Config = frpc->generateConfig(c1) + "\n";
    return r;
  };
  EXPECT_EQ(Lines(reading()), std::vector<std::string>{});

  Reading gone = reading();
  std::erase_if(*gone.Routes, [](const RouteEntry& e) { return e.Name == "s3"; });
  // An HTTP router of the name is no TCP router.
  gone.Routes->push_back(traefik.ExpectedEntry("s3", "s3.example.com", 30002));
  EXPECT_EQ(Lines(gone), (std::vector<std::string>{
                             "route-missing s3: no router and no service for s3; fix: write the "
                             "router and service from the record"}));

  Reading terminated = reading();
  for (RouteEntry& e : *terminated.Routes) {
    if (e.Name == "s3") e.Passthrough = false;
  }
  EXPECT_EQ(Lines(terminated),
            (std::vector<std::string>{"route-differs s3: the TLS setup (entry points, passthrough) "
                                      "of s3 differs from the record; fix: write the router and "
                                      "service from the record"}));

  Reading asTCP = reading();
  std::string& text = *asTCP.Containers["c1"].FRPC->Config;
  text.replace(text.find("type = udp"), 10, "type = tcp");
  EXPECT_EQ(Lines(asTCP), (std::vector<std::string>{
                              "frpc-config-differs c1: frpc.ini s2 differs in type; fix: rewrite "
                              "frpc.ini and restart frpc"}));
}

TEST(DoctorOutputTest, JsonHoldsKindNamesActionAndWhetherFixed) {
  std::vector<Finding> findings = {
      {.Kind = FindingKind::kStrandedPort,
       .Names = {"30004", "a\"b<"},
       .Detail = "d",
       .Action = "free the port",
       .RepairOutcome = Outcome::kFixed},
      {.Kind = FindingKind::kFRPCNotRunning,
       .Names = {"c1"},
       .Action = "restart frpc",
       .RepairOutcome = Outcome::kFailed},
  };
  EXPECT_EQ(FindingsJson(findings),
            R"({"findings":[{"kind":"stranded-port","names":["30004","a\"b\u003c"],)"
            R"("action":"free the port","fixed":true},{"kind":"frpc-not-running","names":["c1"],)"
            R"("action":"restart frpc","fixed":false}]})"
            "\n");
  EXPECT_EQ(FindingsJson({}), "{\"findings\":[]}\n");
  EXPECT_EQ(Summary(1), "1 inconsistency found; run tunnelsmith doctor --fix");
  EXPECT_EQ(Summary(2), "2 inconsistencies found; run tunnelsmith doctor --fix");
}

}  // namespace
}  // namespace tunnelsmith::core
