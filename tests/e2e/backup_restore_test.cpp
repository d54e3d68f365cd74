// Dry runs, --json output, backup and restore end to end: the built executable against a real
// SQLite file, a real Traefik file and the stand-in containers (whose fake client logs every call).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace tunnelsmith
