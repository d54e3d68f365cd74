// deploy, list and delete as operators run them: the built executable with a configuration file,
// a real SQLite file, a real Traefik file and stand-in Incus containers that run the provisioning
// for real.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "internal/db/database.h"
#include "internal/db/service_projects.h"
#include "internal/db/service_protocols.h"
#include "internal/web/read_documents.h"
#include "tests/db/db_testing.h"
#include "tests/support/container_fixture.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

using testing::ContainerFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kIni;
using testing::kUnit;
using testing::ProcessResult;
using testing::ReadFile;
using testing::Sql;
using testing::StripLogTimes;
using testing::TempDir;
using testing::WithoutTrace;

const std::string kNoRoutes = "http:\n    routers: {}\n    services: {}\n";

// What the commands print once the statement trace is taken out of standard output.
std::string Ini(const std::vector<std::string>& sections) {
  std::string text =
      "[common]\nserver_addr = 10.0.0.1\nserver_port = 7000\ntoken = s3cret\n"
      "log_file = ./frpc.log\nlog_level = info\n" +
      testing::FrpcAdminLines("s3cret", "box");
  for (const std::string& section : sections) text += "\n" + section;
  return text + "\n";
}

std::string Proxy(const std::string& name, int local, int remote) {
  return "[" + name + "]\ntype = tcp\nlocal_ip = 127.0.0.1\nlocal_port = " + std::to_string(local) +
         "\nremote_port = " + std::to_string(remote) + "\n";
}

class ServiceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ContainerFixture::Supported()) GTEST_SKIP() << "needs root and unshare --mount";
    ProcessResult init = Run({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
  }

  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", config_});
    testing::ProcessOptions options = fixture_.Options();
    options.cwd = work_.path();
    return testing::RunTunnelsmith(args, options);
  }
  // Runs a command that must succeed and returns what it printed besides the trace.
  std::string Succeed(const std::vector<std::string>& args) {
    ProcessResult result = Run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    return WithoutTrace(result.out);
  }
  // Runs a command that must fail and returns its fatal log line, which may span several lines,
  // without the final line feed.
  std::string Fail(const std::vector<std::string>& args) {
    ProcessResult result = Run(args);
    EXPECT_EQ(result.status, 1) << result.out;
    const std::string err = StripLogTimes(result.err);
    static const std::regex kFatal("(?:^|\n)((?:Deployment failed|Failed to)[\\s\\S]*)\n$");
    std::smatch m;
    return std::regex_search(err, m, kFatal) ? m[1].str() : err;
  }
  // Deploys `name` into `container` with the flags before the name.
  std::string Deploy(const std::string& name, const std::string& container, int port = 8080) {
    return Succeed(
        {"deploy", "-c", container, "-d", name + ".example.com", "-p", std::to_string(port), name});
  }

  std::vector<std::string> Ports() {
    return Sql(db_,
               "SELECT port, status, service_name, container_name, domain FROM ports "
               "WHERE status != 'free' OR service_name != '' ORDER BY port");
  }
  std::vector<std::string> Logs() {
    return Sql(db_, "SELECT service_id, action, status, message FROM logs ORDER BY id");
  }

  ContainerFixture fixture_{{"box"}};
  TempDir work_;
  std::string db_ = work_.File("tunnelsmith.db");
  std::string traefik_ = work_.Write("traefik.yml", "");
  std::string config_ =
      work_.Write("tunnelsmith.yaml", "database:\n  path: " + db_ +
                                          "\nport_pool:\n  start: 20000\n  end: 20004\n"
                                          "frp:\n  server_addr: 10.0.0.1\n  server_port: 7000\n"
                                          "  token: s3cret\n"
                                          "traefik:\n  config_path: " +
                                          traefik_ + "\n  host_ip: 10.0.0.1\n");
};

TEST_F(ServiceCommandsTest, DeployListAndDelete) {
  ProcessResult deploy =
      Run({"deploy", "web", "--container", "box", "--domain", "web.example.com", "--port=8080"});
  ASSERT_EQ(deploy.status, 0) << deploy.err;
  EXPECT_EQ(WithoutTrace(deploy.out),
            "\n✓ Service deployed successfully!\n"
            "\nService Details:\n"
            "  Name:          web\n"
            "  Container:     box\n"
            "  Domain:        web.example.com\n"
            "  Port Mapping:  8080 (container) → 20000 (host)\n"
            "\nAccess URL: https://web.example.com\n");
  EXPECT_EQ(StripLogTimes(deploy.err),
            "Using config file: " + config_ +
                "\n"
                "Starting deployment: web\n"
                "Allocating port for web\n"
                "Allocated port: 20000\n"
                "Deploying FRP Client to container box\n"
                "FRP Client deployed successfully\n"
                "Updating Traefik configuration\n"
                "Traefik configuration updated\n"
                "Deployment completed: web -> https://web.example.com\n");
  EXPECT_EQ(fixture_.ReadFile("box", kIni), Ini({Proxy("web", 8080, 20000)}));
  EXPECT_TRUE(fixture_.Exists("box", kUnit));
  EXPECT_THAT(fixture_.SystemctlCalls("box"),
              ElementsAre("daemon-reload", "enable frpc", "restart frpc"));
  EXPECT_THAT(ReadFile(traefik_), ::testing::HasSubstr("- url: http://10.0.0.1:20000\n"));
  EXPECT_THAT(Ports(), ElementsAre("20000|used|web|box|web.example.com"));

  EXPECT_EQ(
      Succeed({"list"}),
      "\nNAME            CONTAINER       DOMAIN                         LOCAL      REMOTE     "
      "STATUS    \n" +
          std::string(80, '-') +
          "\nweb             box             web.example.com                8080       20000  "
          "    active    \n"
          "\nTotal: 1 services\n");

  EXPECT_EQ(Succeed({"delete", "web"}), "✓ Service 'web' deleted successfully\n");
  EXPECT_FALSE(fixture_.Exists("box", kUnit));
  EXPECT_EQ(ReadFile(traefik_), kNoRoutes);
  EXPECT_THAT(Ports(), IsEmpty());
  EXPECT_THAT(
      Logs(),
      ElementsAre("1|deploy|success|Service deployed successfully at https://web.example.com",
                  "1|delete|success|Service deleted successfully"));
  EXPECT_EQ(Succeed({"list"}), "No services found\n");
}

TEST_F(ServiceCommandsTest, ListPadsColumnsByCharacters) {
  Sql(db_,
      "INSERT INTO services (name, container_name, domain, local_port, remote_port, status, "
      "f_rpc_status, created_at, updated_at) VALUES "
      "('a-rather-long-service', 'box', 'long.example.com', 80, 20001, 'active', '', "
      "'2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00'), "
      "('ääääääääää', 'box', 'ä.example.com', 8080, 20002, 'active', '', "
      "'2024-01-02 00:00:00+00:00', '2024-01-02 00:00:00+00:00')");
  EXPECT_EQ(
      Succeed({"list", "ignored"}),
      "\nNAME            CONTAINER       DOMAIN                         LOCAL      REMOTE     "
      "STATUS    \n" +
          std::string(80, '-') +
          "\nääääääääää      box             ä.example.com                  8080       20002  "
          "    active    \n"
          "a-rather-long-service box             long.example.com               80         "
          "20001      active    \n"
          "\nTotal: 2 services\n");
}

// A list longer than the pieces it is written in is the same text as the API's and the table
// of every row; a row that cannot be read, read last, leaves only the failure on the output.
TEST_F(ServiceCommandsTest, LongListsAreWholeOrOnlyTheirFailure) {
  constexpr int kServices = 800;  // some 190 kB of JSON and 80 kB of table
  std::string insert =
      "INSERT INTO services (name, container_name, domain, local_port, remote_port, status, "
      "created_at, updated_at) VALUES ";
  for (int i = 0; i < kServices; ++i) {
    const std::string at = fmt::format("'2024-01-01 00:{:02}:{:02}+00:00'", i / 60, i % 60);
    insert += fmt::format("{}('svc{}', 'box', 'svc{}.example.com', 8080, {}, 'active', {}, {})",
                          i == 0 ? "" : ",", i, i, 30000 + i, at, at);
  }
  Sql(db_, insert);
  auto database = db::NewDatabase(db_);
  ASSERT_TRUE(database);
  auto services = database->DB->Find<db::Service>({.order = "created_at DESC"});
  ASSERT_TRUE(services);
  ASSERT_EQ(services->size(), static_cast<size_t>(kServices));
  EXPECT_EQ(Succeed({"list", "--json"}), web::ServicesDocument(*services) + "\n");

  const std::string table = Succeed({"list"});
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), kServices + 5);
  EXPECT_TRUE(table.starts_with("\nNAME            CONTAINER       DOMAIN "));
  EXPECT_NE(table.find("\nsvc799          box             svc799.example.com             8080"
                       "       30799      active    \nsvc798 "),
            std::string::npos);
  EXPECT_TRUE(
      table.ends_with("\nsvc0            box             svc0.example.com               "
                      "8080       30000      active    \n\nTotal: 800 services\n"))
      << table.substr(table.size() - 200);

  // The oldest, read last.
  Sql(db_, "UPDATE services SET local_port = 'x' WHERE name = 'svc0'");
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "table");
    ProcessResult r =
        Run(json ? std::vector<std::string>{"list", "--json"} : std::vector<std::string>{"list"});
    EXPECT_EQ(r.status, 1);
    const std::string failure =
        "Failed to list services: cannot read column local_port: \"x\" is not an integer";
    if (json) {
      EXPECT_EQ(WithoutTrace(r.out),
                R"({"error":"Failed to list services: cannot read column local_port: \"x\" is )"
                R"(not an integer","success":false})"
                "\n");
    } else {
      EXPECT_EQ(WithoutTrace(r.out), "");
      EXPECT_NE(StripLogTimes(r.err).find(failure), std::string::npos) << r.err;
    }
  }
}

// A container in another project shows as PROJECT/NAME, and a tcp service's domain column is
// where it is reached: HOST:PORT of the frp server.
TEST_F(ServiceCommandsTest, ListNamesProjectsAndRawAddresses) {
  Sql(db_,
      "INSERT INTO services (name, container_name, domain, local_port, remote_port, status, "
      "created_at, updated_at) VALUES "
      "('web', 'box', 'web.example.com', 8080, 20001, 'active', '2024-01-02 00:00:00+00:00', "
      "'2024-01-02 00:00:00+00:00'), "
      "('db', 'box', 'db.example.com', 5432, 20002, 'active', '2024-01-01 00:00:00+00:00', "
      "'2024-01-01 00:00:00+00:00')");
  {
    auto database = db::NewDatabase(db_);
    ASSERT_TRUE(database);
    auto web = database->DB->First<db::Service>({.where = {"name = ?", {"web"}}});
    auto dbService = database->DB->First<db::Service>({.where = {"name = ?", {"db"}}});
    ASSERT_TRUE(web && dbService);
    ASSERT_TRUE(db::SetServiceProject(*database->DB, web->ID, "staging"));
    ASSERT_TRUE(db::SetServiceProtocol(*database->DB, dbService->ID, {.Protocol = "tcp"}));
  }
  EXPECT_EQ(
      Succeed({"list"}),
      "\nNAME            CONTAINER       DOMAIN                         LOCAL      REMOTE     "
      "STATUS    \n" +
          std::string(80, '-') +
          "\nweb             staging/box     web.example.com                8080       20001  "
          "    active    \n"
          "db              box             10.0.0.1:20002                 5432       20002  "
          "    active    \n"
          "\nTotal: 2 services\n");
}

TEST_F(ServiceCommandsTest, FailuresEndWithAFatalLineAndAreUndone) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void()> arrange;
    std::string fatal;
  };
  const std::vector<std::string> deployWeb = {"deploy",          "web", "-c",  "box", "-d",
                                              "web.example.com", "-p",  "8080"};
  const Case cases[] = {
      {"bad port",
       {"deploy", "web", "-c", "box", "-d", "web.example.com", "-p", "0"},
       [] {},
       "Deployment failed: validation failed: invalid local port: 0"},
      {"missing container",
       {"deploy", "web", "-c", "ghost", "-d", "web.example.com", "-p", "8080"},
       [] {},
       "Deployment failed: failed to deploy FRP Client: failed to check FRP installation: failed "
       "to execute command in container ghost: exit status 1\nOutput: Error: Failed to fetch "
       "instance \"ghost\" in project \"default\": Instance not found"},
      {"missing Traefik file", deployWeb, [&] { std::filesystem::remove(traefik_); },
       "Deployment failed: failed to update Traefik config: failed to read config: open " +
           traefik_ + ": no such file or directory"},
      {"failing insert", deployWeb,
       [&] {
         work_.Write("traefik.yml", "");
         Sql(db_,
             "CREATE TRIGGER refuse BEFORE INSERT ON services "
             "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
       },
       "Deployment failed: failed to save service to database: disk on fire"},
      {"unknown service",
       {"delete", "web"},
       [] {},
       "Failed to delete service: service not found: record not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(Fail(c.args), c.fatal);
    // The port is free again, and no record, route or unit is left.
    EXPECT_THAT(Ports(), IsEmpty());
    EXPECT_THAT(Sql(db_, "SELECT name FROM services"), IsEmpty());
    EXPECT_THAT(Logs(), IsEmpty());
    EXPECT_FALSE(fixture_.Exists("box", kUnit));
  }
  // The failed Traefik update never created the file; the failed insert took its routes out.
  EXPECT_EQ(ReadFile(traefik_), kNoRoutes);
  EXPECT_THAT(fixture_.SystemctlCalls("box"),
              ElementsAre("daemon-reload", "enable frpc", "restart frpc", "stop frpc",
                          "disable frpc", "daemon-reload", "enable frpc", "is-active --quiet frpc",
                          "restart frpc", "stop frpc", "disable frpc"));

  work_.Write("tunnelsmith.yaml", "database:\n  path: /no/such/folder/x.db\n");
  EXPECT_EQ(Fail({"list"}),
            "Failed to connect database: failed to connect database: unable to open database "
            "file: no such file or directory");
}

// A database.path with a typo names a file that does not exist: a dry run and the doctor, which
// change nothing, refuse it instead of creating an empty database there, and frp settings that no
// deployment could use are refused before any command opens (and so creates) the database.
TEST_F(ServiceCommandsTest, TypoInTheDatabasePathCreatesNoFile) {
  const std::string typo = work_.File("typo/tunnelsmith.db");
  std::filesystem::create_directory(work_.File("typo"));
  const std::string frp = "frp:\n  server_addr: 10.0.0.1\n  server_port: 7000\n  token: s3cret\n";
  const std::string badFrp = "frp:\n  server_addr: 10.0.0.1\n  server_port: 0\n";
  const std::string missing = "Failed to connect database: open " + typo +
                              ": no such file or directory: check database.path (tunnelsmith "
                              "init creates the database)";
  const std::string badPort = "invalid frp settings: frp.server_port 0 is outside 1-65535";
  const std::vector<std::string> deployWeb = {"deploy",          "web", "-c",  "box", "-d",
                                              "web.example.com", "-p",  "8080"};
  std::vector<std::string> dryRun = deployWeb;
  dryRun.push_back("--dry-run");
  struct Case {
    std::string frp;
    std::vector<std::string> args;
    std::string fatal;
  };
  const Case cases[] = {
      {frp, dryRun, missing},
      {frp, {"doctor"}, missing},
      {frp, {"doctor", "--fix"}, missing},
      {badFrp, dryRun, "Deployment failed: " + badPort},
      {badFrp, deployWeb, "Deployment failed: " + badPort},
      {badFrp, {"delete", "web"}, "Failed to delete service: " + badPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back() + " " + c.frp);
    work_.Write("tunnelsmith.yaml", "database:\n  path: " + typo + "\n" + c.frp +
                                        "traefik:\n  config_path: " + traefik_ + "\n");
    EXPECT_EQ(Fail(c.args), c.fatal);
    EXPECT_TRUE(std::filesystem::is_empty(work_.File("typo")));
  }
  EXPECT_EQ(ReadFile(traefik_), "");
  EXPECT_FALSE(fixture_.Exists("box", kUnit));
}

// The Traefik file's backup copy holds the same text as the file once did, so it is never more
// readable than the file: its mode and owner follow the file's on every write.
TEST_F(ServiceCommandsTest, TraefikBackupFollowsTheFilesModeAndOwner) {
  Deploy("web", "box");
  const std::string backup = traefik_ + ".bak";
  auto modeAndOwner = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    return mode + (" " + std::to_string(st.st_uid)) + ":" + std::to_string(st.st_gid);
  };
  EXPECT_EQ(modeAndOwner(backup), modeAndOwner(traefik_));

  struct Case {
    mode_t mode;
    uid_t owner;
    gid_t group;
  };
  const Case cases[] = {
      {0600, ::getuid(), ::getgid()}, {0640, 4242, 4343}, {0644, ::getuid(), ::getgid()}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(traefik_.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(traefik_.c_str(), c.owner, c.group), 0);
    const std::string name = "app" + std::to_string(++round);
    Deploy(name, "box", 9000 + round);
    EXPECT_EQ(modeAndOwner(backup), modeAndOwner(traefik_));
    EXPECT_THAT(ReadFile(backup), ::testing::HasSubstr("web.example.com"));
  }
}

TEST_F(ServiceCommandsTest, DeleteWarnsAboutWhatIsAlreadyGone) {
  Deploy("web", "box");
  std::filesystem::remove_all(fixture_.root() + "/containers/box");
  Sql(db_, "DELETE FROM ports WHERE port = 20000");
  ProcessResult deleted = Run({"delete", "web"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(WithoutTrace(deleted.out), "✓ Service 'web' deleted successfully\n");
  EXPECT_EQ(StripLogTimes(deleted.err),
            "Using config file: " + config_ +
                "\n"
                "Deleting service: web\n"
                "Warning: failed to remove FRP Client: failed to execute command in container "
                "box: exit status 1\nOutput: Error: Failed to fetch instance \"box\" in project "
                "\"default\": Instance not found\n"
                "Warning: failed to release port: port 20000 not found\n"
                "Service deleted: web\n");
  EXPECT_EQ(ReadFile(traefik_), kNoRoutes);
  EXPECT_THAT(Logs(), ElementsAre(::testing::StartsWith("1|deploy|"),
                                  "1|delete|success|Service deleted successfully"));
}

TEST_F(ServiceCommandsTest, ServicesOfOneContainerKeepWorking) {
  Deploy("web", "box");
  Deploy("api", "box", 9000);
  EXPECT_EQ(fixture_.ReadFile("box", kIni),
            Ini({Proxy("web", 8080, 20000), Proxy("api", 9000, 20001)}));
  EXPECT_EQ(fixture_.Downloads("box").size(), 1u);

  // Deleting one rewrites frpc.ini without it and has the running frpc reload it (api's
  // connections stay); the last one removes the unit.
  EXPECT_EQ(Succeed({"delete", "web"}), "✓ Service 'web' deleted successfully\n");
  EXPECT_EQ(fixture_.ReadFile("box", kIni), Ini({Proxy("api", 9000, 20001)}));
  EXPECT_TRUE(fixture_.Exists("box", kUnit));
  EXPECT_EQ(fixture_.SystemctlCalls("box").back(), "is-active --quiet frpc");
  EXPECT_EQ(fixture_.AdminCalls("box"), (std::vector<std::string>{"reload", "reload"}));
  EXPECT_EQ(fixture_.RunningConfig("box"), Ini({Proxy("api", 9000, 20001)}));
  EXPECT_THAT(Ports(), ElementsAre("20001|used|api|box|api.example.com"));
  EXPECT_THAT(ReadFile(traefik_), ::testing::HasSubstr("- url: http://10.0.0.1:20001\n"));

  EXPECT_EQ(Succeed({"delete", "api"}), "✓ Service 'api' deleted successfully\n");
  EXPECT_FALSE(fixture_.Exists("box", kUnit));
  EXPECT_EQ(fixture_.SystemctlCalls("box").back(), "disable frpc");
}

// traefik.provider picks where the routes go; the Traefik file is then left alone.
TEST_F(ServiceCommandsTest, RoutesGoToTheConfiguredProvider) {
  testing::RedisServer redis;
  const std::string base = ReadFile(config_);
  const std::string url = "traefik/http/services/web/loadBalancer/servers/0/url";

  work_.Write("tunnelsmith.yaml",
              base + "  provider: redis\n  redis:\n    addr: " + redis.Address() + "\n");
  Deploy("web", "box");
  EXPECT_EQ(redis.Keys().at(url), "http://10.0.0.1:20000");
  EXPECT_EQ(redis.Keys().size(), 4u);
  EXPECT_EQ(ReadFile(traefik_), "");
  Succeed({"delete", "web"});
  EXPECT_THAT(redis.Keys(), IsEmpty());

  work_.Write("tunnelsmith.yaml", base + "  provider: none\n");
  Deploy("web", "box");
  EXPECT_THAT(redis.Keys(), IsEmpty());
  EXPECT_EQ(ReadFile(traefik_), "");
  EXPECT_THAT(Ports(), ElementsAre("20000|used|web|box|web.example.com"));

  // Settings that cannot work end the command before anything is opened.
  const struct {
    std::string extra, fatal;
  } cases[] = {
      {"  provider: consul\n",
       "Invalid setting traefik.provider \"consul\": want file, redis or none"},
      {"  provider: redis\n  redis:\n    addr: localhost\n",
       "Invalid setting traefik.redis.addr \"localhost\": want HOST:PORT"},
      {"  provider: redis\n  redis:\n    addr: " + redis.Address() + "\n    db: -1\n",
       "Invalid setting traefik.redis.db \"-1\": want a database number from 0"},
  };
  for (const auto& c : cases) {
    work_.Write("tunnelsmith.yaml", base + c.extra);
    EXPECT_THAT(Fail({"delete", "web"}), ::testing::HasSubstr("\n" + c.fatal + "\n")) << c.extra;
  }
  EXPECT_THAT(Ports(), ElementsAre("20000|used|web|box|web.example.com"));
}

}  // namespace
}  // namespace tunnelsmith
