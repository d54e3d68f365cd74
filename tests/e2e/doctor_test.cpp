// `doctor` end to end: the built executable against a real SQLite file, a real Traefik file and
// the stand-in containers, with drift made by real deployments cut short at each step (their later
// writes taken back), by hand edits and by containers that stop or vanish.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/db/db_testing.h"
#include "tests/support/container_fixture.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

namespace fs = std::filesystem;
using testing::ContainerFixture;
using testing::kIni;
using testing::kUnit;
using testing::ProcessResult;
using testing::ReadFile;
using testing::Sql;
using testing::TempDir;

// Entries of the Traefik file in the layout this system writes.
std::string Router(const std::string& name, const std::string& host) {
  return "        " + name + ":\n            rule: Host(`" + host +
         "`)\n            service: " + name +
         "\n            tls:\n                certResolver: letsencrypt\n";
}
std::string Backend(const std::string& name, const std::string& url) {
  return "        " + name +
         ":\n            loadBalancer:\n                servers:\n                    - url: " +
         url + "\n";
}
// Entries of someone else: one at another host, one at this host outside the pool.
const std::string kForeignRouter =
    "        elsewhere:\n"
    "            rule: Host(`other.example.com`)\n"
    "            service: elsewhere\n"
    "            middlewares:\n"
    "                - auth\n";
const std::string kForeignServices = Backend("beside", "http://192.0.2.2:8080") +
                                     "        elsewhere:\n"
                                     "            loadBalancer:\n"
                                     "                servers:\n"
                                     "                    - url: http://10.0.0.1:80\n"
                                     "                passHostHeader: true\n";
std::string TraefikFile(const std::string& routers, const std::string& services) {
  return "http:\n    routers:\n" + routers + "    services:\n" + services;
}
std::string Port(int64_t port) { return "http://192.0.2.2:" + std::to_string(port); }

// frpc.ini as a deployment writes it, for (name, local port, public port) in order.
std::string Ini(const std::string& container,
                const std::vector<std::tuple<std::string, int, int>>& proxies) {
  std::string text =
      "[common]\nserver_addr = 192.0.2.2\nserver_port = 7000\ntoken = doctor-token\n"
      "log_file = ./frpc.log\nlog_level = info\n" +
      testing::FrpcAdminLines("doctor-token", container);
  for (const auto& [name, local, remote] : proxies) {
    text += "\n[" + name +
            "]\ntype = tcp\nlocal_ip = 127.0.0.1\nlocal_port = " + std::to_string(local) +
            "\nremote_port = " + std::to_string(remote) + "\n";
  }
  return text + "\n";
}

// The lines of a report with the statement trace taken out, blank lines dropped.
std::vector<std::string> ReportLines(const std::string& out) {
  static const std::regex kEntry("\r\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} [^\n]*\n[^\n]*\n");
  std::vector<std::string> lines;
  std::istringstream in(std::regex_replace(out, kEntry, ""));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Prefixed(const std::string& prefix, std::vector<std::string> lines) {
  for (std::string& line : lines) line = prefix + line;
  return lines;
}

// Everything a deployment writes: the tables, the database file, the Traefik file and every file
// of the containers (the stand-ins' call logs aside).
struct State {
  std::vector<std::string> tables;
  std::string database;
  std::string traefik;
  std::map<std::string, std::string> containers;
};

class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ContainerFixture::Supported()) GTEST_SKIP() << "needs root and unshare --mount";
    work_.Write("dynamic.yml", TraefikFile(kForeignRouter, kForeignServices));
    config_ = work_.Write("config.yaml", "database:\n  path: " + db_ +
                                             "\nport_pool:\n  start: 30000\n  end: 30009\n"
                                             "frp:\n  server_addr: 192.0.2.2\n  server_port: 7000\n"
                                             "  token: doctor-token\ntraefik:\n  config_path: " +
                                             traefik_ + "\n  host_ip: 192.0.2.2\n");
    ASSERT_EQ(Run({"init"}).status, 0);
  }

  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", config_});
    return testing::RunTunnelsmith(args, fixture_.Options());
  }
  void Deploy(const std::string& name, const std::string& container, int localPort) {
    ProcessResult r = Run({"deploy", name, "-c", container, "-d", name + ".example.com", "-p",
                           std::to_string(localPort)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A deployment killed before its insert: the record and its audit entry taken back.
  void Unstore(const std::string& name) {
    Sql(db_, "DELETE FROM logs WHERE service_id = (SELECT id FROM services WHERE name = '" + name +
                 "'); DELETE FROM services WHERE name = '" + name + "'");
  }
  void Replace(const std::string& container, const std::string& from, const std::string& to) {
    std::string text = fixture_.ReadFile(container, kIni);
    text.replace(text.find(from), from.size(), to);
    work_.Write("edit", text);
    fs::copy_file(work_.File("edit"), fixture_.HostPath(container, kIni),
                  fs::copy_options::overwrite_existing);
  }

  State Snapshot() const {
    State s;
    for (const char* table : {"ports", "services", "logs"}) {
      for (std::string& row : Sql(db_, std::string("SELECT * FROM ") + table)) {
        s.tables.push_back(table + (": " + row));
      }
    }
    s.database = ReadFile(db_);
    s.traefik = ReadFile(traefik_);
    for (const auto& entry : fs::recursive_directory_iterator(fixture_.root() + "/containers")) {
      if (entry.is_directory() || entry.path().extension() == ".log") continue;
      s.containers[entry.path().string()] = ReadFile(entry.path());
    }
    return s;
  }
  static void ExpectSame(const State& a, const State& b) {
    EXPECT_EQ(a.tables, b.tables);
    EXPECT_TRUE(a.database == b.database) << "the database file changed";
    EXPECT_EQ(a.traefik, b.traefik);
    EXPECT_EQ(a.containers, b.containers);
  }

  ContainerFixture fixture_{{"c1", "c2", "c3", "c4"}};
  TempDir work_;
  std::string db_ = work_.File("tunnelsmith.db");
  std::string traefik_ = work_.File("dynamic.yml");
  std::string config_;
};

// One finding of every kind that can be repaired, reported without a change, then repaired while
// the other service of c1 and the entries of others stay as they are; a second run finds nothing.
TEST_F(DoctorTest, EveryRepairableDriftIsReportedUntouchedThenRepaired) {
  Deploy("s1", "c1", 8080);  // ports 30000, 30001, ... in this order
  Deploy("s2", "c1", 8081);
  Deploy("s3", "c2", 8080);
  Deploy("s4", "c3", 8080);
  Deploy("s5", "c4", 8080);
  // s2 was killed after its Traefik write, before the insert.
  Unstore("s2");
  // s4 was killed after frpc ran in c3, before the Traefik write.
  Unstore("s4");
  // s6 was killed right after it took its port.
  Sql(db_,
      "UPDATE ports SET status = 'used', service_name = 's6', container_name = 'c1', "
      "domain = 's6.example.com' WHERE port = 30005");
  // s3 lost its port row, its entries and its running frpc; c4 got another token by hand.
  Sql(db_,
      "UPDATE ports SET status = 'free', service_name = '', container_name = '', domain = '' "
      "WHERE port = 30002");
  fixture_.SetFRPCActive("c2", false);
  Replace("c4", "token = doctor-token", "token = old-token");
  // The Traefik file edited by hand: s3's entries gone, s5's rule changed, entries of a
  // deployment that never got stored added; the entries of others stay.
  work_.Write(
      "dynamic.yml",
      TraefikFile(kForeignRouter + Router("ghost", "ghost.example.com") +
                      Router("s1", "s1.example.com") + Router("s2", "s2.example.com") +
                      Router("s5", "www.example.com"),
                  kForeignServices + Backend("ghost", Port(30009)) + Backend("s1", Port(30000)) +
                      Backend("s2", Port(30001)) + Backend("s5", Port(30004))));

  const std::vector<std::string> found = {
      "stranded-port 30001 s2 c1: port 30001 is used by s2, which is not stored; fix: free the "
      "port",
      "stranded-port 30003 s4 c3: port 30003 is used by s4, which is not stored; fix: free the "
      "port",
      "stranded-port 30005 s6 c1: port 30005 is used by s6, which is not stored; fix: free the "
      "port",
      "port-not-held s3 30002: s3 holds port 30002, which the pool marks free; fix: mark the port "
      "used by s3",
      "route-missing s3: no router and no service for s3; fix: write the router and service from "
      "the record",
      "route-differs s5: the rule of s5 differs from the record; fix: write the router and "
      "service from the record",
      "orphan-route ghost: the entries ghost send to http://192.0.2.2:30009, and no such service "
      "is stored; fix: remove the router and service",
      "orphan-route s2: the entries s2 send to http://192.0.2.2:30001, and no such service is "
      "stored; fix: remove the router and service",
      "frpc-config-differs c1: frpc.ini has extra section s2; fix: rewrite frpc.ini and restart "
      "frpc",
      "frpc-not-running c2: frpc is inactive in c2; fix: restart frpc",
      "orphan-frpc c3: the frpc unit is installed in c3, and none of its services is stored; fix: "
      "stop and remove the frpc unit",
      "frpc-config-differs c4: frpc.ini [common] differs in token; fix: rewrite frpc.ini and "
      "restart frpc",
  };

  const State before = Snapshot();
  ProcessResult look = Run({"doctor"});
  EXPECT_EQ(look.status, 1) << look.err;
  std::vector<std::string> report = found;
  report.push_back("12 inconsistencies found; run tunnelsmith doctor --fix");
  EXPECT_EQ(ReportLines(look.out), report);
  ExpectSame(Snapshot(), before);

  ProcessResult fix = Run({"doctor", "--fix"});
  EXPECT_EQ(fix.status, 0) << fix.err;
  report = Prefixed("Fixed: ", found);
  report.push_back("No inconsistencies left");
  EXPECT_EQ(ReportLines(fix.out), report);

  EXPECT_EQ(ReadFile(traefik_),
            TraefikFile(kForeignRouter + Router("s1", "s1.example.com") +
                            Router("s3", "s3.example.com") + Router("s5", "s5.example.com"),
                        kForeignServices + Backend("s1", Port(30000)) + Backend("s3", Port(30002)) +
                            Backend("s5", Port(30004))));
  EXPECT_EQ(Sql(db_,
                "SELECT port, service_name, container_name, domain FROM ports "
                "WHERE status != 'free' ORDER BY port"),
            (std::vector<std::string>{"30000|s1|c1|s1.example.com", "30002|s3|c2|s3.example.com",
                                      "30004|s5|c4|s5.example.com"}));
  EXPECT_EQ(Sql(db_, "SELECT name FROM services ORDER BY id"),
            (std::vector<std::string>{"s1", "s3", "s5"}));
  EXPECT_EQ(Sql(db_,
                "SELECT ifnull(service_id, '-'), status, message FROM logs "
                "WHERE action = 'repair' ORDER BY id"),
            ([&] {
              std::vector<std::string> rows;
              const char* ids[] = {"-", "-", "-", "3", "3", "5", "-", "-", "-", "-", "-", "-"};
              for (size_t i = 0; i < found.size(); ++i) {
                rows.push_back(std::string(ids[i]) + "|success|" + found[i]);
              }
              return rows;
            }()));
  EXPECT_EQ(fixture_.ReadFile("c1", kIni), Ini("c1", {{"s1", 8080, 30000}}));
  EXPECT_EQ(fixture_.ReadFile("c4", kIni), Ini("c4", {{"s5", 8080, 30004}}));
  EXPECT_TRUE(fixture_.FRPCActive("c2"));
  EXPECT_FALSE(fixture_.Exists("c3", kUnit));
  EXPECT_FALSE(fixture_.FRPCActive("c3"));

  ProcessResult again = Run({"doctor"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReportLines(again.out), std::vector<std::string>{"No inconsistencies found"});
}

// The same comparison and repair with the routes in Redis: a service whose keys are gone, one
// whose backend was changed and the keys of a service that is not stored are reported without a
// change, then repaired; keys of others (another host, another root key) stay.
TEST_F(DoctorTest, RoutesInRedisAreComparedAndRepaired) {
  testing::RedisServer redis;
  config_ = work_.Write("config.yaml", ReadFile(config_) + "  provider: redis\n  redis:\n" +
                                           "    addr: " + redis.Address() + "\n");
  Deploy("s1", "c1", 8080);
  Deploy("s2", "c1", 8081);
  Deploy("s3", "c2", 8080);
  auto keys = [](const std::string& name, int64_t port) {
    const std::string router = "traefik/http/routers/" + name + "/";
    return std::map<std::string, std::string>{
        {router + "rule", "Host(`" + name + ".example.com`)"},
        {router + "service", name},
        {router + "tls/certResolver", "letsencrypt"},
        {"traefik/http/services/" + name + "/loadBalancer/servers/0/url", Port(port)}};
  };
  const std::map<std::string, std::string> foreign = {
      {"traefik/http/services/beside/loadBalancer/servers/0/url", "http://192.0.2.2:8080"},
      {"traefik/http/services/far/loadBalancer/servers/0/url", "http://10.0.0.1:30009"},
      {"other/http/services/ghost/loadBalancer/servers/0/url", Port(30008)}};
  std::map<std::string, std::string> want = foreign;
  for (const auto& [name, port] : {std::pair{"s1", 30000}, {"s2", 30001}, {"s3", 30002}}) {
    want.merge(keys(name, port));
  }
  for (const auto& [key, value] : foreign) redis.Set(key, value);
  ASSERT_EQ(redis.Keys(), want);

  for (const auto& [key, value] : keys("s1", 30000)) redis.Del(key);
  redis.Set("traefik/http/services/s2/loadBalancer/servers/0/url", Port(30007));
  for (const auto& [key, value] : keys("ghost", 30009)) redis.Set(key, value);
  const std::vector<std::string> found = {
      "route-missing s1: no router and no service for s1; fix: write the router and service from "
      "the record",
      "route-differs s2: the backend of s2 differs from the record; fix: write the router and "
      "service from the record",
      "orphan-route ghost: the entries ghost send to http://192.0.2.2:30009, and no such service "
      "is stored; fix: remove the router and service",
  };
  const std::map<std::string, std::string> drifted = redis.Keys();
  const std::vector<std::string> tables = Sql(db_, "SELECT * FROM ports WHERE status != 'free'");

  ProcessResult look = Run({"doctor"});
  EXPECT_EQ(look.status, 1) << look.err;
  std::vector<std::string> report = found;
  report.push_back("3 inconsistencies found; run tunnelsmith doctor --fix");
  EXPECT_EQ(ReportLines(look.out), report);
  EXPECT_EQ(redis.Keys(), drifted);

  ProcessResult fix = Run({"doctor", "--fix"});
  EXPECT_EQ(fix.status, 0) << fix.err;
  report = Prefixed("Fixed: ", found);
  report.push_back("No inconsistencies left");
  EXPECT_EQ(ReportLines(fix.out), report);
  EXPECT_EQ(redis.Keys(), want);
  EXPECT_EQ(Sql(db_, "SELECT * FROM ports WHERE status != 'free'"), tables);
  EXPECT_EQ(Sql(db_, "SELECT count(*) FROM logs WHERE action = 'repair' AND status = 'success'"),
            std::vector<std::string>{"3"});

  // Redis down: the routes cannot be compared, which is a finding of its own, not a failure.
  redis.Stop();
  ProcessResult down = Run({"doctor"});
  EXPECT_EQ(down.status, 1) << down.err;
  const std::vector<std::string> lines = ReportLines(down.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(
      lines.front().rfind(
          "routes-unreadable \"Redis at " + redis.Address() + " (db 0, root key traefik)\": ", 0),
      0u)
      << lines.front();
}

// Findings that need a person: --fix leaves every place as it is, and the exit status stays 1.
// With --json, standard output holds one JSON document and nothing else.
TEST_F(DoctorTest, FindingsThatNeedAPersonAreReportedAndLeftAlone) {
  Deploy("s1", "c1", 8080);
  Deploy("s2", "c2", 8080);
  fixture_.SetStopped("c2", true);
  // Records written by hand: one on s1's port, one in a container that was deleted.
  Sql(db_,
      "INSERT INTO services (name, container_name, domain, local_port, remote_port, status, "
      "f_rpc_status, created_at, updated_at) VALUES "
      "('twin', 'c1', 'twin.example.com', 9000, 30000, 'active', '', "
      "'2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00'), "
      "('lost', 'gone', 'lost.example.com', 9000, 30009, 'active', '', "
      "'2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00')");
  Sql(db_,
      "UPDATE ports SET status = 'used', service_name = 'lost', container_name = 'gone', "
      "domain = 'lost.example.com' WHERE port = 30009");
  work_.Write("dynamic.yml",
              TraefikFile(kForeignRouter + Router("lost", "lost.example.com") +
                              Router("s1", "s1.example.com") + Router("s2", "s2.example.com"),
                          kForeignServices + Backend("lost", Port(30009)) +
                              Backend("s1", Port(30000)) + Backend("s2", Port(30001))));
  const State before = Snapshot();

  ProcessResult fix = Run({"doctor", "--fix", "--json"});
  EXPECT_EQ(fix.status, 1) << fix.err;
  nlohmann::json report = nlohmann::json::parse(fix.out);  // throws unless it is one document
  EXPECT_EQ(report, nlohmann::json::parse(R"({"findings":[
      {"kind":"shared-port","names":["30000","s1","twin"],"action":"none: needs a person",
       "fixed":false},
      {"kind":"frpc-config-differs","names":["c1"],"action":"none: needs a person","fixed":false},
      {"kind":"container-stopped","names":["s2","c2"],"action":"none: start the container",
       "fixed":false},
      {"kind":"container-missing","names":["lost","gone"],
       "action":"none: run tunnelsmith delete lost","fixed":false}]})"));
  EXPECT_NE(fix.err.find("SELECT"), std::string::npos) << "the trace goes to standard error";
  ExpectSame(Snapshot(), before);
}

// A change cut off between writing frpc.ini and the reload leaves the file right and frpc running
// the older set: the doctor asks frpc what it runs, reports it, and --fix reloads (no restart).
// Units that are not this database's are left alone: one made by hand is shown, one of another
// database is not even shown; neither is stopped or removed.
TEST_F(DoctorTest, WhatFrpcRunsIsComparedAndOnlyOwnUnitsAreRemoved) {
  Deploy("s1", "c1", 8080);
  Deploy("s2", "c1", 8081);
  const std::string running = fixture_.root() + "/containers/c1/frpc.running";
  const std::string ini = fixture_.ReadFile("c1", kIni);
  // frpc still runs the set before s2 was added, with s1 on an older port.
  std::string older = ini.substr(0, ini.find("\n[s2]\n") + 1);
  older.replace(older.find("remote_port = 30000"), 19, "remote_port = 30007");
  work_.Write("older.ini", older + "\n[gone]\ntype = tcp\nlocal_port = 1\nremote_port = 30008\n");
  std::filesystem::copy_file(work_.File("older.ini"), running,
                             std::filesystem::copy_options::overwrite_existing);
  // c3 holds a unit made by hand, c4 one of another database; both run.
  const std::string handMade = "[Unit]\nDescription=my own frpc\n";
  const std::string foreign = "[Unit]\nDescription=FRP Client\nX-Tunnelsmith-Database=ffff\n";
  std::ofstream(fixture_.HostPath("c3", kUnit)) << handMade;
  std::ofstream(fixture_.HostPath("c4", kUnit)) << foreign;
  fixture_.SetFRPCActive("c3", true);
  fixture_.SetFRPCActive("c4", true);

  const std::vector<std::string> found = {
      "frpc-running-differs c1: frpc in c1 runs without s2; runs s1 on another port; runs extra "
      "proxy gone; fix: reload frpc",
      "orphan-frpc c3: the frpc unit is installed in c3, and none of its services is stored; the "
      "unit carries no mark of this database; fix: none: needs a person",
  };
  ProcessResult look = Run({"doctor"});
  EXPECT_EQ(look.status, 1) << look.err;
  std::vector<std::string> report = found;
  report.push_back("2 inconsistencies found; run tunnelsmith doctor --fix");
  EXPECT_EQ(ReportLines(look.out), report);

  const size_t restarts = std::ranges::count(fixture_.SystemctlCalls("c1"), "restart frpc");
  ProcessResult fix = Run({"doctor", "--fix"});
  EXPECT_EQ(fix.status, 1) << fix.err;
  EXPECT_EQ(ReportLines(fix.out),
            (std::vector<std::string>{"Fixed: " + found[0], "Not fixed: " + found[1],
                                      "1 inconsistency left:", found[1]}));
  EXPECT_EQ(fixture_.RunningConfig("c1"), ini);
  EXPECT_EQ(std::ranges::count(fixture_.SystemctlCalls("c1"), "restart frpc"), restarts);
  EXPECT_EQ(fixture_.ReadFile("c3", kUnit), handMade);
  EXPECT_EQ(fixture_.ReadFile("c4", kUnit), foreign);
  EXPECT_TRUE(fixture_.FRPCActive("c3"));
  EXPECT_TRUE(fixture_.FRPCActive("c4"));
}

}  // namespace
}  // namespace tunnelsmith
