// Dry runs, --json output, backup and restore end to end: the built executable against a real
// SQLite file, a real Traefik file and the stand-in containers (whose fake client logs every call).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/sha256.h"
#include "tests/db/db_testing.h"
#include "tests/support/child.h"
#include "tests/support/container_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ContainerFixture;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProcessResult;
using testing::ReadFile;
using testing::Sql;
using testing::TempDir;

constexpr const char* kIni = "/opt/frp/frp_0.52.0_linux_amd64/frpc.ini";
const std::string kForeign =
    "http:\n    routers:\n        elsewhere:\n            rule: Host(`other.example.com`)\n"
    "            service: elsewhere\n    services:\n        elsewhere:\n"
    "            loadBalancer:\n                servers:\n"
    "                    - url: http://10.9.9.9:80\n";

std::string LastLine(const ProcessResult& r) {
  std::string text = testing::StripLogTimes(r.err);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

// Makes the manifest of backup `dir` agree with its files again, as anyone who may write the
// folder can.
void Reseal(const std::string& dir) {
  Json manifest = Json::parse(ReadFile(dir + "/manifest.json"));
  for (const char* file : {"tunnelsmith.db", "traefik.yaml"}) {
    manifest["sha256"][file] = base::FileSha256(dir + "/" + file).value();
  }
  std::ofstream(dir + "/manifest.json", std::ios::trunc) << manifest.dump() << "\n";
}

// A copy of backup `dir` at `copy` whose database `sql` has changed, with its checksums resealed.
std::string Tampered(const std::string& dir, const std::string& copy, const std::string& sql) {
  fs::copy(dir, copy);
  Sql(copy + "/tunnelsmith.db", sql);
  Reseal(copy);
  return copy;
}

// `text` with every "DIR" replaced by `dir`.
std::string WithDir(std::string text, const std::string& dir) {
  for (size_t at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at)) {
    text.replace(at, 3, dir);
    at += dir.size();
  }
  return text;
}

// One host: a database, a Traefik file and the stand-in containers c1..c3.
class Host {
 public:
  explicit Host(const std::string& extra = "") {
    work_.Write("dynamic.yml", kForeign);
    config_ = work_.Write("config.yaml", "database:\n  path: " + db_ +
                                             "\nport_pool:\n  start: 30000\n  end: 30019\n"
                                             "frp:\n  server_addr: 192.0.2.2\n  server_port: 7000\n"
                                             "  token: backup-token\ntraefik:\n  config_path: " +
                                             traefik_ + "\n  host_ip: 192.0.2.2\n" + extra);
  }
  ProcessResult Run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--config", config_});
    return testing::RunTunnelsmith(args, fixture_.Options());
  }
  void Deploy(const std::string& name, const std::string& container, int port = 8080) const {
    const ProcessResult r = Run(
        {"deploy", name, "-c", container, "-d", name + ".example.com", "-p", std::to_string(port)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The tables, the database file, the Traefik file, every file of the containers and the log of
  // the fake client's calls.
  std::vector<std::string> State() const {
    std::vector<std::string> s;
    for (const char* table : {"ports", "services", "logs"}) {
      for (const std::string& row : Sql(db_, std::string("SELECT * FROM ") + table)) {
        s.push_back(table + (": " + row));
      }
    }
    s.push_back(ReadFile(db_));
    s.push_back(ReadFile(traefik_));
    for (const auto& e : fs::recursive_directory_iterator(fixture_.root())) {
      if (!e.is_directory()) s.push_back(e.path().string() + "\n" + ReadFile(e.path()));
    }
    return s;
  }
  // The services' public ports, "name:port" in name order.
  std::vector<std::string> Services() const {
    return Sql(db_, "SELECT name || ':' || remote_port FROM services ORDER BY name");
  }

  ContainerFixture fixture_{{"c1", "c2", "c3"}};
  TempDir work_;
  std::string db_ = work_.File("tunnelsmith.db");
  std::string traefik_ = work_.File("dynamic.yml");
  std::string config_;
};

class BackupRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ContainerFixture::Supported()) GTEST_SKIP() << "needs root and unshare --mount";
    ASSERT_EQ(host_.Run({"init"}).status, 0);
  }
  // What a restored host must hold for each service: its port used by it, its router and Traefik
  // service, its frpc section in its container; and the doctor finds nothing.
  static void ExpectWhole(const Host& host) {
    const std::string routes = ReadFile(host.traefik_);
    for (const std::string& row :
         Sql(host.db_,
             "SELECT s.name || ' ' || s.container_name || ' ' || s.remote_port || ' ' || "
             "p.status FROM services s JOIN ports p ON p.port = s.remote_port")) {
      std::istringstream fields(row);
      std::string name, container, port, status;
      fields >> name >> container >> port >> status;
      EXPECT_EQ(status, "used") << row;
      EXPECT_THAT(routes, HasSubstr("Host(`" + name + ".example.com`)"));
      EXPECT_THAT(routes, HasSubstr("http://192.0.2.2:" + port + "\n"));
      const std::string ini = host.fixture_.ReadFile(container, kIni);
      EXPECT_THAT(ini, HasSubstr("[" + name + "]\n"));
      EXPECT_THAT(ini, HasSubstr("remote_port = " + port + "\n"));
    }
    EXPECT_THAT(routes, HasSubstr("other.example.com"));  // the entries of others are kept
    const ProcessResult doctor = host.Run({"doctor", "--json"});
    EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
    EXPECT_EQ(Json::parse(doctor.out), Json::parse(R"({"findings":[]})"));
  }

  Host host_;
};

// A dry run shows the plan and leaves the tables, the files, the containers and the fake client's
// call log byte-identical; a dry run of a request the deployment refuses fails with its error.
TEST_F(BackupRestoreTest, DryRunShowsThePlanAndChangesNothing) {
  host_.Deploy("shop", "c1");
  std::vector<std::string> before = host_.State();
  const ProcessResult plan = host_.Run(
      {"deploy", "blog", "-c", "c1", "-d", "blog.example.com", "-p", "8081", "--dry-run"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_THAT(plan.out, HasSubstr("Public port (lowest free now, not taken): 30001\n"));
  EXPECT_THAT(plan.out, HasSubstr("token = ********\n"));
  EXPECT_THAT(plan.out, Not(HasSubstr("backup-token")));
  EXPECT_THAT(plan.out, HasSubstr("[shop]\n"));  // the container keeps forwarding shop
  EXPECT_THAT(plan.out, HasSubstr("[blog]\ntype = tcp\nlocal_ip = 127.0.0.1\nlocal_port = 8081\n"
                                  "remote_port = 30001\n"));
  EXPECT_THAT(plan.out, HasSubstr("rule: Host(`blog.example.com`)"));
  EXPECT_THAT(plan.out, HasSubstr("- url: http://192.0.2.2:30001\n"));
  EXPECT_THAT(plan.out, HasSubstr("Container commands, in order:\n--- 1 ---\n"));
  EXPECT_EQ(host_.State(), before);

  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"shop", "-c", "c2", "-d", "x.example.com", "-p", "80"},
       "validation failed: service name already exists: shop"},
      {{"blog", "-c", "c2", "-d", "nodot", "-p", "80"}, "validation failed: invalid domain format"},
      {{"blog", "-c", "c2", "-d", "shop.example.com", "-p", "80"}, "validation failed: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"deploy"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> dry = args;
    dry.push_back("--dry-run");
    const ProcessResult dryRun = host_.Run(dry);
    EXPECT_EQ(dryRun.status, 1);
    EXPECT_THAT(LastLine(dryRun), HasSubstr("Deployment failed: " + c.error));
    EXPECT_EQ(host_.State(), before) << c.error;
    const ProcessResult real = host_.Run(args);
    EXPECT_EQ(real.status, 1);
    EXPECT_EQ(LastLine(real), LastLine(dryRun));
    before = host_.State();
  }

  // An exhausted pool: the error of the allocation.
  Sql(host_.db_, "UPDATE ports SET status = 'reserved' WHERE status = 'free'");
  const ProcessResult full =
      host_.Run({"deploy", "blog", "-c", "c2", "-d", "blog.example.com", "-p", "80", "--dry-run"});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(LastLine(full), "Deployment failed: failed to allocate port: no free ports available");
}

// list --json and ports --json: one JSON document on standard output, the trace on standard error;
// without the flag the trace stays on standard output.
TEST_F(BackupRestoreTest, ListAndPortsPrintJsonWithTheTraceOnStandardError) {
  host_.Deploy("shop", "c1");
  const ProcessResult list = host_.Run({"list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  const Json services = Json::parse(list.out);
  EXPECT_EQ(services.at("total"), 1);
  EXPECT_EQ(services.at("services").at(0).at("name"), "shop");
  EXPECT_THAT(list.err, HasSubstr("SELECT"));
  const ProcessResult ports = host_.Run({"ports", "--json"});
  ASSERT_EQ(ports.status, 0) << ports.err;
  EXPECT_EQ(Json::parse(ports.out).at("ports"),
            Json::parse(R"({"free":19,"reserved":0,"total":20,"used":1})"));
  EXPECT_THAT(host_.Run({"ports"}).out, HasSubstr("SELECT"));
}

// A backup taken while eight registrations deploy in parallel inside `serve` restores into a
// fresh host (empty containers, no database, no Traefik file) in which every restored service has
// its port, its routes and its frpc section, and the doctor finds nothing.
TEST_F(BackupRestoreTest, BackupDuringConcurrentDeploymentsRestoresIntoAFreshHost) {
  const uint16_t port = testing::FreePort();
  Host central("server:\n  host: 127.0.0.1\n  port: " + std::to_string(port) +
               "\n  token: t0ken\n");
  ASSERT_EQ(central.Run({"init"}).status, 0);
  central.fixture_.SetDelay(0.1);  // every container command takes a while: deployments overlap
  testing::Child serve(testing::TunnelsmithArgv({"--config", central.config_, "serve"}),
                       central.fixture_.Options());
  serve.WaitForErr("Binary download: ");
  const std::string server = "http://127.0.0.1:" + std::to_string(port);

  // A dry run over the API: the plan comes back and nothing is deployed; a refused one fails with
  // the deployment's error.
  const ProcessResult dry =
      central.Run({"register", "probe", "-s", server, "-c", "c1", "-d", "probe.example.com", "-p",
                   "80", "-t", "t0ken", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("Public port (lowest free now, not taken): 30000\n"));
  EXPECT_THAT(dry.out, HasSubstr("token = ********\n"));
  const ProcessResult dryRefused = central.Run({"register", "probe", "-s", server, "-c", "c1", "-d",
                                                "nodot", "-p", "80", "-t", "t0ken", "--dry-run"});
  EXPECT_EQ(dryRefused.status, 1);
  EXPECT_THAT(LastLine(dryRefused),
              HasSubstr("Registration failed: validation failed: invalid domain format"));
  EXPECT_TRUE(central.Services().empty());
  EXPECT_FALSE(central.fixture_.Exists("c1", kIni));

  std::vector<ProcessResult> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = "s" + std::to_string(i);
      results[i] =
          central.Run({"register", name, "-s", server, "-c", "c" + std::to_string(i % 3 + 1), "-d",
                       name + ".example.com", "-p", std::to_string(8000 + i), "-t", "t0ken"});
    });
  }
  // The backup starts once three services are stored, while the others are being deployed.
  const std::string dir = central.work_.File("nightly");
  for (int i = 0; i < 1500 && central.Services().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const ProcessResult backup = central.Run({"backup", dir});
  for (std::thread& t : threads) t.join();
  for (const ProcessResult& r : results) EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(central.Services().size(), 8u);
  ASSERT_EQ(backup.status, 0) << backup.err;
  for (const char* file : {"tunnelsmith.db", "traefik.yaml", "manifest.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/" + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  const Json manifest = Json::parse(ReadFile(dir + "/manifest.json"));
  EXPECT_EQ(manifest.at("ports"), 20);
  EXPECT_EQ(manifest.at("sha256").size(), 2u);
  EXPECT_EQ(Sql(dir + "/tunnelsmith.db", "SELECT count(*) FROM services"),
            std::vector<std::string>{manifest.at("services").dump()});
  // DIR must be new.
  const ProcessResult again = central.Run({"backup", dir});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(LastLine(again), "Backup failed: " + dir + " already exists: give a new folder");

  Host fresh;
  fs::remove(fresh.traefik_);
  const ProcessResult restore = fresh.Run({"restore", dir});
  EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_THAT(restore.out, HasSubstr("✓ Database " + fresh.db_ + " restored\n"));
  EXPECT_THAT(restore.out, HasSubstr("No inconsistencies left\n"));
  EXPECT_GE(manifest.at("services").get<size_t>(), 3u);
  EXPECT_EQ(fresh.Services().size(), manifest.at("services").get<size_t>());
  ExpectWhole(fresh);
}

// A damaged backup and a database that already holds services are refused with nothing changed;
// --force replaces the whole database, and services that are not in the backup lose their routes
// and frpc sections while the entries of others stay.
TEST_F(BackupRestoreTest, RestoreRefusesDamageAndReplacesOnlyWithForce) {
  host_.Deploy("shop", "c1");
  host_.Deploy("blog", "c2");
  const std::string dir = host_.work_.File("saved");
  const ProcessResult backup = host_.Run({"backup", dir, "--json"});
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_EQ(backup.out, ReadFile(dir + "/manifest.json"));  // the manifest and nothing else
  EXPECT_EQ(Json::parse(backup.out).at("services"), 2);
  host_.Deploy("late", "c1");

  // A backup cut short (no Traefik file to copy) leaves no folder behind.
  fs::rename(host_.traefik_, host_.traefik_ + ".away");
  const std::string cut = host_.work_.File("cut");
  const ProcessResult failed = host_.Run({"backup", cut});
  fs::rename(host_.traefik_ + ".away", host_.traefik_);
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(LastLine(failed), HasSubstr("Backup failed: read " + host_.traefik_ + ": "));
  EXPECT_FALSE(fs::exists(cut));
  ASSERT_EQ(host_.Run({"delete", "blog"}).status, 0);

  // One byte of a copy of the backup's database flipped.
  const std::string damaged = host_.work_.File("damaged");
  fs::copy(dir, damaged);
  {
    std::fstream db(damaged + "/tunnelsmith.db", std::ios::in | std::ios::out | std::ios::binary);
    db.seekp(5000);
    db.put('\x5a');
  }
  const std::vector<std::string> before = host_.State();
  const ProcessResult refused = host_.Run({"restore", damaged, "--force"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(LastLine(refused), "Restore failed: backup " + damaged +
                                   " is damaged: tunnelsmith.db does not match its checksum in "
                                   "manifest.json");
  const ProcessResult held = host_.Run({"restore", dir});
  EXPECT_EQ(held.status, 1);
  EXPECT_EQ(LastLine(held), "Restore failed: the database " + host_.db_ +
                                " already holds 2 services; restore --force replaces the whole "
                                "database");
  EXPECT_EQ(host_.State(), before);

  const ProcessResult forced = host_.Run({"restore", dir, "--force", "--json"});
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  const Json report = Json::parse(forced.out);
  EXPECT_EQ(report.at("database"), host_.db_);
  EXPECT_EQ(report.at("services"), 2);
  EXPECT_EQ(report.at("traefik_file_restored"), false);
  std::vector<std::string> fixed;
  for (const Json& finding : report.at("findings")) {
    EXPECT_EQ(finding.at("fixed"), true) << finding.dump();
    fixed.push_back(finding.at("kind").get<std::string>());
  }
  // late's section in c1 goes, blog's frpc in c2 comes back.
  EXPECT_THAT(fixed, ::testing::IsSupersetOf({"frpc-config-differs"}));
  EXPECT_EQ(host_.Services(), (std::vector<std::string>{"blog:30001", "shop:30000"}));
  EXPECT_THAT(ReadFile(host_.traefik_), Not(HasSubstr("late")));
  EXPECT_THAT(host_.fixture_.ReadFile("c1", kIni), Not(HasSubstr("[late]")));
  ExpectWhole(host_);
}

// Anyone who may write the backup folder may rewrite its checksums too: every record is checked as
// a deployment checks its request, and one bad record refuses the whole backup, nothing changed.
TEST_F(BackupRestoreTest, RestoreRefusesRecordsADeploymentRefuses) {
  host_.Deploy("shop", "c1");
  host_.Deploy("blog", "c2");
  const std::string dir = host_.work_.File("saved");
  ASSERT_EQ(host_.Run({"backup", dir}).status, 0);
  const std::vector<std::string> before = host_.State();
  const std::string blog = " WHERE name = 'blog'";
  const struct Case {
    std::string sql;
    std::string error;
  } cases[] = {
      {"UPDATE services SET domain = 'blog.example.com`) || Host(`admin.victim.example'" + blog,
       "service \"blog\" of the backup: invalid domain format: blog.example.com`) || "
       "Host(`admin.victim.example"},
      {"UPDATE services SET name = 'blog' || char(10) || '[ssh]' || char(10) || 'type = tcp' || "
       "char(10) || 'local_port = 22' || char(10) || 'remote_port = 30019'" +
           blog,
       "service \"blog\\n[ssh]\\ntype = tcp\\nlocal_port = 22\\nremote_port = 30019\" of the "
       "backup: invalid service name: must not contain line breaks"},
      {"UPDATE services SET name = 'api@internal'" + blog,
       "service \"api@internal\" of the backup: invalid service name: must not contain \"@\", "
       "which Traefik reads as a provider"},
      {"UPDATE services SET name = '{{ .Envs.HOME }}'" + blog,
       "service \"{{ .Envs.HOME }}\" of the backup: invalid service name: must not contain \"{{\" "
       "or \"}}\", which frpc reads as a template"},
      {"UPDATE services SET local_port = 70000" + blog,
       "service \"blog\" of the backup: invalid local port: 70000"},
      {"UPDATE services SET container_name = 'c2' || char(27) || '[2J'" + blog,
       "service \"blog\" of the backup: invalid container name: must not contain control "
       "characters"},
      {"UPDATE services SET domain = 'SHOP.example.com'" + blog,
       "service \"blog\" of the backup: domain SHOP.example.com is already used by service shop"},
      {"UPDATE services SET domain = 'shop.example.com.'" + blog,
       "service \"blog\" of the backup: domain shop.example.com. is already used by service shop"},
      {"UPDATE services SET domain = 'blog.example.com/admin'" + blog,
       "service \"blog\" of the backup: invalid domain: must not contain \"/\" (give the host "
       "name alone, without a scheme or path)"},
      {"UPDATE services SET remote_port = 22" + blog,
       "service \"blog\" of the backup: public port 22 is not in the backup's pool"},
      {"UPDATE services SET remote_port = 30000" + blog,
       "service \"blog\" of the backup: public port 30000 is already used by service shop"},
      {"UPDATE ports SET port = 70000 WHERE port = 30019",
       "the backup's pool holds port 70000, outside 1-65535"},
      {"DROP INDEX idx_ports_port; UPDATE ports SET port = 30000 WHERE port = 30019",
       "the backup's pool holds port 30000 twice"},
      // A service beyond HTTP would come back with an HTTP route.
      {"CREATE TABLE service_protocols (service_id integer PRIMARY KEY, protocol text NOT NULL, "
       "proxy_protocol text NOT NULL DEFAULT '', tls_mode text NOT NULL DEFAULT ''); INSERT INTO "
       "service_protocols SELECT id, 'tcp', '', '' FROM services" +
           blog,
       "service \"blog\" of the backup: a tcp service, which restore does not bring back: delete "
       "it before the backup, or restore without it and deploy it again"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string copy = Tampered(dir, host_.work_.File("t" + std::to_string(i++)), c.sql);
    const ProcessResult r = host_.Run({"restore", copy, "--force"});
    EXPECT_EQ(r.status, 1) << c.sql;
    EXPECT_EQ(LastLine(r), "Restore failed: restore refused: " + c.error);
    EXPECT_EQ(host_.State(), before) << c.sql;
  }
}

// A backup whose database is not a whole database of this system, or holds other counts than its
// manifest says, is refused before the live database is touched.
TEST_F(BackupRestoreTest, RestoreRefusesADatabaseThatIsNotWholeOrDisagreesWithItsManifest) {
  host_.Deploy("shop", "c1");
  host_.Deploy("blog", "c2");
  const std::string dir = host_.work_.File("saved");
  ASSERT_EQ(host_.Run({"backup", dir}).status, 0);
  const std::vector<std::string> before = host_.State();
  const std::string whole = "backup DIR holds no whole tunnelsmith database: ";
  const struct Case {
    std::string sql;  // empty: the file is replaced by text
    std::string error;
  } cases[] = {
      {"DROP TABLE ports", whole + "it has no table ports"},
      {"DROP TABLE services", whole + "it has no table services"},
      {"ALTER TABLE services DROP COLUMN local_port",
       whole + "table services has no column local_port"},
      {"", whole + "file is not a database"},
      {"DELETE FROM ports",
       "backup DIR does not match its manifest: its database holds 0 ports, the manifest says 20"},
      {"DELETE FROM services WHERE name = 'blog'",
       "backup DIR does not match its manifest: its database holds 1 service, the manifest says 2"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string copy = host_.work_.File("w" + std::to_string(i++));
    if (c.sql.empty()) {
      fs::copy(dir, copy);
      std::ofstream(copy + "/tunnelsmith.db", std::ios::trunc) << "not a database, but long enough "
                                                                  "to be read as one's header\n";
      Reseal(copy);
    } else {
      Tampered(dir, copy, c.sql);
    }
    const ProcessResult r = host_.Run({"restore", copy, "--force"});
    EXPECT_EQ(r.status, 1) << c.sql;
    EXPECT_EQ(LastLine(r), "Restore failed: restore refused: " + WithDir(c.error, copy));
    EXPECT_EQ(host_.State(), before) << c.sql;
  }
}

// Entries written by hand are never taken over: a router or service named like a restored
// service, or a router that serves a restored domain, refuses the restore as it refuses a
// deployment, before the database is put in place.
TEST_F(BackupRestoreTest, RestoreRefusesWhatADeploymentRefusesInTheTraefikFile) {
  host_.Deploy("shop", "c1");
  host_.Deploy("blog", "c2");
  const std::string dir = host_.work_.File("saved");
  ASSERT_EQ(host_.Run({"backup", dir}).status, 0);
  const struct Case {
    std::string after;    // the line the entries go below
    std::string entries;  // written by hand
    std::string error;
  } cases[] = {
      {"    routers:\n",
       "        blog:\n            rule: Host(`blog.example.com`)\n            service: blog\n"
       "            middlewares:\n                - auth\n            entryPoints:\n"
       "                - websecure\n",
       "service \"blog\" of the backup: Traefik router blog already exists in PATH"},
      {"    services:\n",
       "        blog:\n            loadBalancer:\n                servers:\n"
       "                    - url: http://10.9.9.9:81\n",
       "service \"blog\" of the backup: Traefik service blog already exists in PATH"},
      {"    routers:\n",
       "        legacy:\n            rule: Host(`www.example.com`) || Host(`SHOP.example.com`)\n"
       "            service: elsewhere\n",
       "service \"shop\" of the backup: domain shop.example.com is already used by Traefik router "
       "legacy in PATH"},
  };
  for (const Case& c : cases) {
    Host fresh;
    std::string text = kForeign;
    text.insert(text.find(c.after) + c.after.size(), c.entries);
    fresh.work_.Write("dynamic.yml", text);
    const ProcessResult r = fresh.Run({"restore", dir});
    EXPECT_EQ(r.status, 1) << r.out;
    std::string error = c.error;
    error.replace(error.find("PATH"), 4, fresh.traefik_);
    EXPECT_EQ(LastLine(r), "Restore failed: restore refused: " + error);
    EXPECT_FALSE(fs::exists(fresh.db_));
    EXPECT_EQ(ReadFile(fresh.traefik_), text);
    EXPECT_FALSE(fs::exists(fresh.traefik_ + ".bak"));
    EXPECT_FALSE(fs::exists(fresh.fixture_.root() + "/incus.log"));
  }
}

// A Traefik file that no change can use refuses the restore before the database is replaced; once
// it is replaced, a step that fails does not stop the later ones, and the restore says what is
// left.
TEST_F(BackupRestoreTest, RestoreChecksTheTraefikFileFirstAndGoesThroughEveryStepAfter) {
  host_.Deploy("shop", "c1");
  host_.Deploy("blog", "c2");
  const std::string dir = host_.work_.File("saved");
  ASSERT_EQ(host_.Run({"backup", dir}).status, 0);
  const std::string routes = ReadFile(host_.traefik_);
  const struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {routes + "---\nother: 1\n",
       "failed to read config: refusing to change " + host_.traefik_ +
           ": it holds several YAML documents, and all but the first would be lost"},
      {"http: [\n", "failed to read config: "},
  };
  for (const Case& c : cases) {
    host_.work_.Write("dynamic.yml", c.text);
    const std::vector<std::string> before = host_.State();
    const ProcessResult r = host_.Run({"restore", dir, "--force"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(LastLine(r), ::testing::StartsWith("Restore failed: restore refused: " + c.error));
    EXPECT_EQ(host_.State(), before);
  }

  // The backup of the Traefik file cannot be written: the entries are not, the containers are
  // still repaired.
  Host fresh;
  ASSERT_EQ(fresh.Run({"init"}).status, 0);
  fs::create_directory(fresh.traefik_ + ".bak");
  const ProcessResult r = fresh.Run({"restore", dir});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("✓ Database " + fresh.db_ + " restored\n"));
  EXPECT_THAT(r.out,
              HasSubstr("✗ failed to write the Traefik entries of 2 services to " + fresh.traefik_ +
                        ": failed to write config: failed to backup config: "));
  EXPECT_THAT(r.out, HasSubstr("inconsistencies left:\n"));
  EXPECT_THAT(fresh.fixture_.ReadFile("c1", kIni), HasSubstr("[shop]\n"));
  EXPECT_THAT(fresh.fixture_.ReadFile("c2", kIni), HasSubstr("[blog]\n"));
  EXPECT_EQ(fresh.Services(), (std::vector<std::string>{"blog:30001", "shop:30000"}));
  EXPECT_THAT(LastLine(r), ::testing::StartsWith("Restore failed: failed to write the Traefik "
                                                 "entries of 2 services to " +
                                                 fresh.traefik_));
  // With --json the failed steps are in the document too.
  const ProcessResult again = fresh.Run({"restore", dir, "--force", "--json"});
  EXPECT_EQ(again.status, 1);
  const Json report = Json::parse(again.out);
  ASSERT_EQ(report.at("errors").size(), 1u) << again.out;
  EXPECT_THAT(report.at("errors").at(0).get<std::string>(),
              ::testing::StartsWith("failed to write the Traefik entries of 2 services to "));
  EXPECT_FALSE(report.at("findings").empty());
}

// The Traefik file is written once, whatever the number of services (its backup then holds what
// the file held before the restore); a container that keeps no restored service loses the frpc.ini
// sections of the services that are gone.
TEST_F(BackupRestoreTest, RestoreWritesTheTraefikFileOnceAndEmptiesFrpcOfContainersLeftWithout) {
  host_.Deploy("shop", "c1");
  host_.Deploy("blog", "c2");
  const std::string dir = host_.work_.File("saved");
  ASSERT_EQ(host_.Run({"backup", dir}).status, 0);

  Host fresh;
  ASSERT_EQ(fresh.Run({"init"}).status, 0);
  const ProcessResult restored = fresh.Run({"restore", dir});
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(ReadFile(fresh.traefik_ + ".bak"), kForeign);
  ExpectWhole(fresh);

  host_.Deploy("late", "c3");
  ASSERT_THAT(host_.fixture_.ReadFile("c3", kIni), HasSubstr("[late]\n"));
  const ProcessResult forced = host_.Run({"restore", dir, "--force"});
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_THAT(forced.out,
              HasSubstr("✓ Sections of services that are gone removed from frpc.ini in c3\n"));
  const std::string ini = host_.fixture_.ReadFile("c3", kIni);
  EXPECT_THAT(ini, Not(HasSubstr("[late]")));
  EXPECT_THAT(ini, Not(HasSubstr("remote_port")));
  EXPECT_FALSE(host_.fixture_.Exists("c3", "/etc/systemd/system/frpc.service"));
  ExpectWhole(host_);
}

// The copy is one snapshot: another process that keeps writing neither restarts it nor makes it
// wait until the writes stop.
TEST_F(BackupRestoreTest, BackupTakesOneSnapshotWhileAnotherProcessWrites) {
  host_.Deploy("shop", "c1");
  // Some 2 MB of audit entries, so that the copy takes many pages.
  Sql(host_.db_,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO logs (action, status, message, created_at) "
      "SELECT 'deploy', 'success', hex(randomblob(500)), '2026-01-01 00:00:00' FROM n");
  constexpr int kMostWrites = 100000;
  std::atomic<bool> done = false;
  int writes = 0;
  std::thread writer([&] {
    sqlite3* db = nullptr;
    sqlite3_open(host_.db_.c_str(), &db);
    sqlite3_busy_timeout(db, 30000);
    sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    for (; !done && writes < kMostWrites; ++writes) {
      sqlite3_exec(db,
                   "INSERT INTO logs (action, status, message, created_at) "
                   "VALUES ('repair', 'success', 'w', '2026-01-01 00:00:00')",
                   nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
  });
  const std::string dir = host_.work_.File("busy");
  const ProcessResult backup = host_.Run({"backup", dir});
  done = true;
  writer.join();
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_LT(writes, kMostWrites);  // the backup ended while the writer still wrote
  EXPECT_EQ(Sql(dir + "/tunnelsmith.db", "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// Ctrl+C while the backup waits for the Traefik file removes what it has written so far; the
// backup folder is synced once the files are in it.
TEST_F(BackupRestoreTest, InterruptedBackupIsRemovedAndAFinishedOneIsSynced) {
  host_.Deploy("shop", "c1");
  // Held as a writer holds it: the backup waits for it after copying the database.
  const int fd = ::open(host_.traefik_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const std::string cut = host_.work_.File("cut");
  testing::Child backup(testing::TunnelsmithArgv({"--config", host_.config_, "backup", cut}),
                        host_.fixture_.Options());
  const std::string copy = cut + "/tunnelsmith.db";
  for (int i = 0; i < 1500 && !(fs::exists(copy) && fs::file_size(copy) > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(copy));
  backup.Signal(SIGINT);
  EXPECT_EQ(backup.Wait(), 128 + SIGINT);
  ::close(fd);
  EXPECT_FALSE(fs::exists(cut));

  if (testing::RunProcess({"strace", "-V"}).status != 0) GTEST_SKIP() << "needs strace";
  const std::string dir = host_.work_.File("synced");
  const std::string trace = host_.work_.File("strace.log");
  std::vector<std::string> argv = {"strace", "-f", "-y", "-e", "trace=fsync,fdatasync",
                                   "-o",     trace};
  for (const std::string& arg :
       testing::TunnelsmithArgv({"--config", host_.config_, "backup", dir})) {
    argv.push_back(arg);
  }
  testing::ProcessOptions options = host_.fixture_.Options();
  // The leak check of a sanitizer build cannot run traced.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env.emplace_back("ASAN_OPTIONS",
                           std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
  const ProcessResult traced = testing::RunProcess(argv, options);
  ASSERT_EQ(traced.status, 0) << traced.err;
  // The folder is synced after its last file, so that a crash cannot lose the files' names.
  const std::string calls = ReadFile(trace);
  const size_t manifest = calls.find("<" + dir + "/manifest.json>) = 0");
  ASSERT_NE(manifest, std::string::npos) << calls;
  EXPECT_NE(calls.find("<" + dir + ">) = 0", manifest), std::string::npos) << calls;
}

}  // namespace
}  // namespace tunnelsmith
