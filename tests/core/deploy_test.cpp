/*
 * Runs the deployer's deploy, delete and list calls on a real SQLite file and a Traefik YAML file,
 * and compares what they leave behind: port rows, service records, log rows, routes and container
 * commands. Host wires one deployer over these files, and the fixtures drive it and read the
 * database directly through SQL. Failures are brought about from outside, by a trigger, a removed
 * file or a scripted reply, so that each undo can be checked. Commands and log lines are read
 * through cursors, so the order of those reads matters. The last tests deploy from several threads
 * through the real executor.
 */
#include "internal/core/deploy.h"
#include "internal/routes/traefik_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "tests/db/db_testing.h"
#include "tests/support/container_fixture.h"
#include "tests/support/fake_executor.h"

namespace tunnelsmith::core {

using frpc::FRPCManager;
using frpc::NewFRPCManager;
using routes::NewTraefikManager;
using routes::TraefikManager;

namespace {

using testing::Capture;
using testing::ContainerFixture;
using ::testing::ElementsAre;
using testing::FakeExecutor;
using ::testing::IsEmpty;
using testing::ReadFile;
using testing::Sql;
using testing::TempDir;
using ::testing::UnorderedElementsAre;

// Matched whole, both to describe a command and to choose the moment at which HookedExecutor runs
// its hook. If the deployer's text changes, the hooks would no longer fire.
const std::string kStart =
    "systemctl daemon-reload && systemctl enable frpc && systemctl restart frpc";
const std::string kRemoveUnit =
    "systemctl stop frpc && systemctl disable frpc && rm -f /etc/systemd/system/frpc.service";
// What is left once the last route is taken out: both maps stay, empty. It differs from a file no
// route was ever written to, which keeps its empty text.
const std::string kNoRoutes = "http:\n    routers: {}\n    services: {}\n";

// The proxy sections of an frpc.ini text, in order, as "name:public port".
std::vector<std::string> Proxies(const std::string& ini) {
  // A section counts if its header follows a line break and a remote_port line comes before the
  // next blank line, so a section without a port is skipped and cannot borrow the next one's.
  // "[web]" followed by "remote_port = 20000" gives "web:20000". The name runs to the last bracket
  // of the line, so a service called a]b is read whole.
  static const std::regex kSection(R"(\n\[([^\n]*)\]\n(?:[^\n]+\n)*?remote_port = (\d+)\n)");
  std::vector<std::string> proxies;
  for (std::sregex_iterator it(ini.begin(), ini.end(), kSection), end; it != end; ++it) {
    proxies.push_back((*it)[1].str() + ":" + (*it)[2].str());
  }
  return proxies;
}

// A container command in short: "box: test", "box: install", "box: ini web:20000 api:20001"
// (the proxy sections written, with their public ports), "box: unit", "box: start", "box: remove".
std::string Describe(const FakeExecutor::Call& call) {
  // The branches go from distinctive texts to the loosest: a command that an earlier branch
  // catches may mention frpc.ini as well, so that test comes last. A command that matches nothing
  // keeps its full text and shows up as such in a failed comparison.
  const std::string& c = call.command;
  std::string what = c;
  if (c.find("echo 'not_installed'") != std::string::npos) {
    what = "test";
  } else if (c.find("wget ") != std::string::npos) {
    what = "install";
  } else if (c.find("frpc.service << 'EOF'") != std::string::npos) {
    what = "unit";
  } else if (c == kStart) {
    what = "start";
  } else if (c == kRemoveUnit) {
    what = "remove";
  } else if (c.find("frpc.ini") != std::string::npos) {
    what = "ini";
    // frpc.ini itself comes on standard input.
    for (const std::string& proxy : Proxies(call.input)) what += " " + proxy;
  }
  return call.container + ": " + what;
}

// The Traefik file's entries: name -> "rule -> url", with the router checked against its service.
std::map<std::string, std::string> Routes(const std::string& path) {
  std::map<std::string, std::string> routes;
  YAML::Node http = YAML::LoadFile(path)["http"];
  for (const auto& router : http["routers"]) {
    const std::string name = router.first.as<std::string>();
    EXPECT_EQ(router.second["service"].as<std::string>(), name);
    EXPECT_EQ(router.second["tls"]["certResolver"].as<std::string>(), "letsencrypt");
    routes[name] = router.second["rule"].as<std::string>() + " -> " +
                   http["services"][name]["loadBalancer"]["servers"][0]["url"].as<std::string>();
  }
  // Each router found its service above, so equal counts mean that no service is left behind
  // without a router.
  EXPECT_EQ(http["services"].size(), routes.size());
  return routes;
}

std::string Route(const std::string& domain, int port) {
  return "Host(`" + domain + "`) -> http://10.0.0.1:" + std::to_string(port);
}

// Turns a result into one line, so tests compare success and failure the same way. The port comes
// last, as in "deployed web on 20000", and the concurrency tests cut it off after the last space.
std::string OutcomeOf(const base::Result<db::Service>& result) {
  if (!result) return result.error().message();
  return "deployed " + result->Name + " on " + std::to_string(result->RemotePort);
}

std::string OutcomeOf(const base::Status& result) {
  return result ? "success" : result.error().message();
}

// One host: a store with the pool 20000-20009, an empty Traefik file and frpc provisioning
// through `executor`. Several hosts on the same files stand for several processes.
// The frp server as the configuration names it.
struct FrpSettings {
  // The defaults are valid settings, so a test can spoil one field at a time by naming just that
  // one.
  std::string serverAddr = "10.0.0.1";
  int64_t serverPort = 7000;
  std::string token = "s3cret";
};

class Host {
 public:
  // `lockFolder` replaces the database's lock folder (a process that does not share this one's
  // lock files).
  Host(const std::string& dbPath, const std::string& traefikPath,
       std::shared_ptr<incus::Executor> executor, const FrpSettings& frp = {},
       std::optional<std::string> lockFolder = std::nullopt) {
    auto database = db::NewDatabase(dbPath);
    EXPECT_TRUE(database) << database.error().message();
    database_ = std::move(*database);
    // Runs for each Host, also on a database that already has services. The tests count on it
    // leaving ports that are in use, and their tags, as they are.
    EXPECT_TRUE(database_.InitPortPool(20000, 20009, {}));
    pool_ = NewPortPool(database_);
    frpc_ = NewFRPCManager(std::move(executor), frp.serverAddr, frp.serverPort, frp.token, "");
    traefik_ = NewTraefikManager(traefikPath, "10.0.0.1");
    deployer_ =
        std::make_unique<Deployer>(*pool_, *frpc_, *traefik_, database_.DB, std::move(lockFolder));
  }

  Deployer& deployer() { return *deployer_; }

 private:
  // Declared in the order they are built. Destruction runs in reverse, so the deployer, which is
  // built over the other four, goes first and the database last.
  db::Database database_;
  std::unique_ptr<PortPool> pool_;
  std::unique_ptr<FRPCManager> frpc_;
  std::unique_ptr<TraefikManager> traefik_;
  std::unique_ptr<Deployer> deployer_;
};

class DeployerTest : public ::testing::Test {
 protected:
  // `host_` is created with the fixture's members, so opening the database and filling the pool
  // have already been logged by now. Both cursors are moved past that, and Log is called just for
  // this effect.
  void SetUp() override {
    seenEntries_ = capture_.Entries().size();
    Log();
  }

  base::Result<db::Service> Deploy(const std::string& name, const std::string& container,
                                   int64_t localPort = 8080) {
    return host_->deployer().Deploy({name, container, name + ".example.com", localPort});
  }

  // The container commands since the last call, described.
  std::vector<std::string> Commands() {
    // Tests also call this without using the result, to skip the commands of their preparation.
    std::vector<std::string> out;
    const auto calls = executor_->calls();
    for (size_t i = seenCalls_; i < calls.size(); ++i) out.push_back(Describe(calls[i]));
    seenCalls_ = calls.size();
    return out;
  }
  // The log lines since the last call.
  std::string Log() {
    // The captured log is read as one growing text, and `seenLog_` is the length already handed
    // out. With 40 characters seen, the next call returns everything from offset 40 on.
    std::string log = capture_.Log();
    std::string fresh = log.substr(seenLog_);
    seenLog_ = log.size();
    return fresh;
  }
  // Also lists a free port that still carries a service name, so a release that forgot to clear
  // the tag would show up here.
  std::vector<std::string> UsedPorts() {
    return Sql(dbPath_,
               "SELECT port, service_name, container_name, domain FROM ports "
               "WHERE status != 'free' OR service_name != '' ORDER BY port");
  }
  std::vector<std::string> Services() {
    return Sql(dbPath_,
               "SELECT id, name, container_name, domain, local_port, remote_port, status "
               "FROM services ORDER BY id");
  }
  std::vector<std::string> Logs() {
    return Sql(dbPath_, "SELECT service_id, action, status, message FROM logs ORDER BY id");
  }
  // The stored state a failed call must leave as it was.
  std::vector<std::string> State() {
    // Port, service and log rows in one list, so a single comparison before and after a call shows
    // a change in any of the three tables.
    auto state = UsedPorts();
    for (auto rows : {Services(), Logs()}) state.insert(state.end(), rows.begin(), rows.end());
    return state;
  }
  void ExpectUndone(const std::string& error, const std::vector<std::string>& commands);

  // `host_` is initialized from the two paths and the executor, so these must stay above it. The
  // executor is shared with the host, which lets a test script its replies and read its calls
  // afterwards.
  Capture capture_;
  TempDir dir_;
  std::string dbPath_ = dir_.File("tunnelsmith.db");
  std::string traefikPath_ = dir_.Write("traefik.yml", "");
  std::shared_ptr<FakeExecutor> executor_ = std::make_shared<FakeExecutor>();
  std::unique_ptr<Host> host_ = std::make_unique<Host>(dbPath_, traefikPath_, executor_);
  size_t seenCalls_ = 0;
  size_t seenLog_ = 0;
  size_t seenEntries_ = 0;
};

TEST_F(DeployerTest, DeploysAndRecordsAService) {
  // The answer to the installation check. It makes the deployer run the install command; tests
  // without this reply go from the check straight to writing frpc.ini.
  executor_->Reply("not_installed\n");
  auto service = Deploy("web", "box");
  ASSERT_TRUE(service) << service.error().message();
  EXPECT_EQ(service->ID, 1u);
  EXPECT_EQ(service->Name, "web");
  EXPECT_EQ(service->ContainerName, "box");
  EXPECT_EQ(service->Domain, "web.example.com");
  EXPECT_EQ(service->LocalPort, 8080);
  EXPECT_EQ(service->RemotePort, 20000);
  EXPECT_EQ(service->Status, "active");
  EXPECT_FALSE(service->CreatedAt.IsZero());

  EXPECT_EQ(Log(),
            "Starting deployment: web\n"
            "Allocating port for web\n"
            "Allocated port: 20000\n"
            "Deploying FRP Client to container box\n"
            "FRP Client deployed successfully\n"
            "Updating Traefik configuration\n"
            "Traefik configuration updated\n"
            "Deployment completed: web -> https://web.example.com\n");
  EXPECT_THAT(Commands(), ElementsAre("box: test", "box: install", "box: ini web:20000",
                                      "box: unit", "box: start"));
  EXPECT_EQ(ReadFile(traefikPath_),
            "http:\n"
            "    routers:\n"
            "        web:\n"
            "            rule: Host(`web.example.com`)\n"
            "            service: web\n"
            "            tls:\n"
            "                certResolver: letsencrypt\n"
            "    services:\n"
            "        web:\n"
            "            loadBalancer:\n"
            "                servers:\n"
            "                    - url: http://10.0.0.1:20000\n");
  // The port row carries the service, container and domain as tags, not only a used status.
  EXPECT_THAT(UsedPorts(), ElementsAre("20000|web|box|web.example.com"));
  EXPECT_THAT(Services(), ElementsAre("1|web|box|web.example.com|8080|20000|active"));
  EXPECT_THAT(
      Logs(),
      ElementsAre("1|deploy|success|Service deployed successfully at https://web.example.com"));

  // The statements, each from the component that sends it.
  std::vector<std::string> statements;
  const auto entries = capture_.Entries();
  // Starts after the entries logged while the host was built, so only the statements of this
  // deployment are listed.
  for (const auto& entry : std::span(entries).subspan(seenEntries_)) {
    // The location is cut at the colon, so moving code within a source file does not break the
    // test, and the statement is cut before its condition.
    statements.push_back(entry.location.substr(0, entry.location.find(':')) + " " +
                         entry.sql.substr(0, entry.sql.find(" WHERE")));
  }
  // The order shows the flow: name and domain are checked, a port is taken, the stored services
  // are read for the frpc configuration, and then the record and its log row are inserted. The
  // tail of the port update from `created_at` on is copied from the statement itself, because
  // times differ from run to run. With fewer than four statements at(3) throws, which also fails
  // the test.
  EXPECT_THAT(statements,
              ElementsAre("internal/core/deploy.cpp SELECT count(*) FROM `services`",
                          "internal/core/deploy.cpp SELECT * FROM `services`",  // the domain
                          "internal/core/port_pool.cpp SELECT * FROM `ports`",
                          "internal/core/port_pool.cpp UPDATE `ports` SET `port`=20000,"
                          "`status`=\"used\",`service_name`=\"web\",`container_name`=\"box\","
                          "`domain`=\"web.example.com\"," +
                              statements.at(3).substr(statements.at(3).find("`created_at`")),
                          "internal/core/deploy.cpp SELECT * FROM `services`",
                          ::testing::StartsWith("internal/core/deploy.cpp INSERT INTO `services`"),
                          ::testing::StartsWith("internal/core/deploy.cpp INSERT INTO `logs`")));
}

TEST_F(DeployerTest, ValidationRefusesBeforeAnythingChanges) {
  // Gives the cases below a taken name and a taken domain, and uses up port 20000.
  ASSERT_TRUE(Deploy("web", "box"));
  Commands();
  struct Case {
    DeployRequest req;
    std::string error;
  };
  // The second case has a bad domain and a bad port too, yet the taken name is reported, which
  // fixes the order of the checks. Strings with a NUL are built with an explicit length, since a
  // plain literal would end at the NUL. The last case differs from the stored domain in letter
  // case alone and is still refused, as host names ignore case.
  const Case cases[] = {
      {{"web", "box", "other.example.com", 80}, "service name already exists: web"},
      {{"web", "box", "localhost", 0}, "service name already exists: web"},
      {{"a\nb", "box", "a.example.com", 80}, "invalid service name: must not contain line breaks"},
      {{"a\rb", "box", "a.example.com", 80}, "invalid service name: must not contain line breaks"},
      {{"", "box", "a.example.com", 80}, "invalid service name: must not be empty"},
      {{std::string("a\0b", 3), "box", "a.example.com", 80},
       "invalid service name: must not contain NUL characters"},
      {{"common", "box", "a.example.com", 80},
       "invalid service name: \"common\" is reserved by frpc"},
      {{"DEFAULT", "box", "a.example.com", 80},
       "invalid service name: \"DEFAULT\" is reserved by frpc"},
      {{"range:a", "box", "a.example.com", 80},
       "invalid service name: must not begin with \"range:\", which frpc reserves"},
      {{"api", "box", "localhost", 80}, "invalid domain format: localhost"},
      {{"api", "box", "", 80}, "domain cannot be empty"},
      {{"api", "box", "a`b.example.com", 80}, "invalid domain format: a`b.example.com"},
      {{"api", "box", "api.example.com", 0}, "invalid local port: 0"},
      {{"api", "box", "api.example.com", -1}, "invalid local port: -1"},
      {{"api", "box", "api.example.com", 65536}, "invalid local port: 65536"},
      {{"api", std::string("box\0x", 5), "api.example.com", 80},
       "invalid container name: must not contain NUL characters"},
      // Control characters would reach the terminal through `list`, log lines and the trace.
      {{"a\x1b[31mb", "box", "a.example.com", 80},
       "invalid service name: must not contain control characters"},
      {{"a\tb", "box", "a.example.com", 80},
       "invalid service name: must not contain control characters"},
      {{"a\x7f", "box", "a.example.com", 80},
       "invalid service name: must not contain control characters"},
      {{"a\xc2\x9b", "box", "a.example.com", 80},  // U+009B, the C1 CSI
       "invalid service name: must not contain control characters"},
      {{"a\x9b", "box", "a.example.com", 80},  // the same as a single byte
       "invalid service name: must not contain control characters"},
      {{"api", "box", "api.example.com\x1b]0;x\x07", 80},
       "invalid domain: must not contain control characters"},
      {{"api", "box\x1b", "api.example.com", 80},
       "invalid container name: must not contain control characters"},
      {{"api@internal", "box", "api.example.com", 80},
       "invalid service name: must not contain \"@\", which Traefik reads as a provider"},
      {{"tpl{{.Envs}}x", "box", "api.example.com", 80},
       "invalid service name: must not contain \"{{\" or \"}}\", which frpc reads as a template"},
      {{"a}}b", "box", "api.example.com", 80},
       "invalid service name: must not contain \"{{\" or \"}}\", which frpc reads as a template"},
      {{"api", "box", "WEB.Example.com", 80},
       "domain WEB.Example.com is already used by service web"},
  };
  const auto before = State();
  const std::string routes = ReadFile(traefikPath_);
  for (const Case& c : cases) {
    EXPECT_EQ(OutcomeOf(host_->deployer().Deploy(c.req)), "validation failed: " + c.error);
  }
  EXPECT_EQ(State(), before);
  // The file is compared as text, so even a rewrite with the same routes in another layout would
  // fail.
  EXPECT_EQ(ReadFile(traefikPath_), routes);
  EXPECT_THAT(Commands(), IsEmpty());

  // The edges that pass, and names frpc reads as plain sections.
  EXPECT_EQ(OutcomeOf(Deploy("low", "box", 1)), "deployed low on 20001");
  EXPECT_EQ(OutcomeOf(Deploy("high", "box", 65535)), "deployed high on 20002");
  EXPECT_EQ(OutcomeOf(Deploy("Common", "c2")), "deployed Common on 20003");
  // (Their domains are host names of their own: "]" and "{" are in no host name.)
  EXPECT_EQ(OutcomeOf(host_->deployer().Deploy({"a]b", "c3", "ab.example.com", 8080})),
            "deployed a]b on 20004");
  EXPECT_EQ(OutcomeOf(host_->deployer().Deploy({"Bücher{x}", "c4", "bücher-x.example.com", 8080})),
            "deployed Bücher{x} on 20005");
  // A domain that another starts with is a host of its own.
  EXPECT_EQ(OutcomeOf(host_->deployer().Deploy({"webco", "c5", "web.example.co", 8080})),
            "deployed webco on 20006");
}

// A registration named like a hand-written router replaced it, and a second router with a Host
// rule already in the file left it to Traefik which one got the traffic.
TEST_F(DeployerTest, RouteHijackingByNameOrDomainIsRefused) {
  // Written after the host was built, so the refusals below depend on the deployer reading the
  // file during the call and not once at the start.
  dir_.Write("traefik.yml",
             "http:\n"
             "  routers:\n"
             "    blog:\n"
             "      rule: Host(`blog.example.com`) && PathPrefix(`/`)\n"
             "      service: blog-backend\n"
             "      middlewares: [auth]\n"
             "    multi:\n"
             "      rule: Host(`a.example.com`, \"b.example.com\") || HostRegexp(`x.example.com`)\n"
             "      service: blog-backend\n"
             "  services:\n"
             "    blog-backend:\n"
             "      loadBalancer: {servers: [{url: http://127.0.0.1:2368}]}\n");
  const std::string handWritten = ReadFile(traefikPath_);
  const std::string in = " in " + traefikPath_;
  struct Case {
    DeployRequest req;
    std::string error;
  };
  // In turn: the name of a router, the name of a service that no router is called by, a domain in
  // other letter case inside a longer rule, and the second domain of a Host list that mixes quote
  // styles.
  const Case cases[] = {
      {{"blog", "box", "news.example.com", 80}, "Traefik router blog already exists" + in},
      {{"blog-backend", "box", "news.example.com", 80},
       "Traefik service blog-backend already exists" + in},
      {{"news", "box", "Blog.Example.COM", 80},
       "domain Blog.Example.COM is already used by Traefik router blog" + in},
      {{"news", "box", "b.example.com", 80},
       "domain b.example.com is already used by Traefik router multi" + in},
  };
  const auto before = State();
  for (const Case& c : cases) {
    EXPECT_EQ(OutcomeOf(host_->deployer().Deploy(c.req)), "validation failed: " + c.error);
  }
  EXPECT_EQ(State(), before);
  // Comparing the text keeps the hand-written layout and the middlewares entry under test along
  // with the routes.
  EXPECT_EQ(ReadFile(traefikPath_), handWritten);
  EXPECT_THAT(Commands(), IsEmpty());

  // Names and domains that no router uses pass, HostRegexp not being a Host rule; a stored
  // service's own name is refused as taken.
  EXPECT_EQ(OutcomeOf(Deploy("news", "box")), "deployed news on 20000");
  EXPECT_EQ(OutcomeOf(host_->deployer().Deploy({"x", "box", "x.example.com", 80})),
            "deployed x on 20001");
  EXPECT_EQ(OutcomeOf(Deploy("news", "box")),
            "validation failed: service name already exists: news");
}

// Everything after the first document of the file was dropped silently on the next write.
TEST_F(DeployerTest, ATraefikFileOfSeveralDocumentsIsNeverChanged) {
  ASSERT_TRUE(Deploy("web", "box"));
  // The line of three dashes starts a second YAML document after the one that holds the routes.
  const std::string file = ReadFile(traefikPath_) + "---\ntcp:\n  routers: {}\n";
  dir_.Write("traefik.yml", file);
  Commands();
  const auto before = State();
  const std::string refused = "refusing to change " + traefikPath_ +
                              ": it holds several YAML documents, and all but the first would be "
                              "lost";
  // A deployment is stopped during validation and a deletion before it reaches the container.
  // Otherwise the port or the frpc section would be gone while the route could not be changed.
  EXPECT_EQ(OutcomeOf(Deploy("api", "box")), "validation failed: " + refused);
  EXPECT_EQ(OutcomeOf(host_->deployer().Delete("web")),
            "failed to remove Traefik config: " + refused);
  EXPECT_EQ(State(), before);
  EXPECT_EQ(ReadFile(traefikPath_), file);
  EXPECT_THAT(Commands(), IsEmpty());
}

// frp 0.52 renders frpc.ini as a Go template, and a line break in a value starts a line of its
// own: either way frpc stops forwarding every service of the container.
TEST_F(DeployerTest, FrpSettingsThatFrpcWouldMisreadAreRefusedBeforeAnythingRuns) {
  ASSERT_TRUE(Deploy("web", "box"));
  Commands();
  const auto before = State();
  struct Case {
    FrpSettings frp;
    std::string error;
  };
  const Case cases[] = {
      {{.serverAddr = "10.0.0.1\nadmin_addr = 0.0.0.0"},
       "frp.server_addr must not contain line breaks"},
      {{.serverAddr = "{{ .Envs.HOME }}"}, "frp.server_addr must not contain \"{{\""},
      {{.token = "s3cret\r"}, "frp.token must not contain line breaks"},
      {{.token = "a{{b"}, "frp.token must not contain \"{{\""},
      {{.serverPort = 0}, "frp.server_port 0 is outside 1-65535"},
      {{.serverPort = 65536}, "frp.server_port 65536 is outside 1-65535"},
  };
  for (const Case& c : cases) {
    // Another host on the same files with one bad setting. Building it succeeds; the settings are
    // checked when Deploy or Delete is called, and both must refuse.
    Host misconfigured(dbPath_, traefikPath_, executor_, c.frp);
    EXPECT_EQ(OutcomeOf(misconfigured.deployer().Deploy({"api", "box", "api.example.com", 80})),
              "invalid frp settings: " + c.error);
    EXPECT_EQ(OutcomeOf(misconfigured.deployer().Delete("web")),
              "invalid frp settings: " + c.error);
  }
  EXPECT_EQ(State(), before);
  EXPECT_THAT(Commands(), IsEmpty());
  // The edges that pass.
  Host edges(dbPath_, traefikPath_, executor_, {.serverPort = 65535, .token = "a}}b{c"});
  // The token may contain closing braces and a single opening one. Only the opening pair is
  // refused in these settings, while service names refuse the closing pair as well.
  EXPECT_EQ(OutcomeOf(edges.deployer().Deploy({"api", "box", "api.example.com", 80})),
            "deployed api on 20001");
}

TEST_F(DeployerTest, NoFreePortChangesNothing) {
  // A reserved port is neither free nor held by a service, so all ten are passed over and the pool
  // counts as exhausted.
  Sql(dbPath_, "UPDATE ports SET status = 'reserved'");
  const auto before = State();
  EXPECT_EQ(OutcomeOf(Deploy("web", "box")), "failed to allocate port: no free ports available");
  EXPECT_EQ(State(), before);
  EXPECT_EQ(ReadFile(traefikPath_), "");
  EXPECT_THAT(Commands(), IsEmpty());
}

// After a failed deployment of web into box: the port is free again with its tags cleared and
// the store holds nothing new.
void DeployerTest::ExpectUndone(const std::string& error,
                                const std::vector<std::string>& commands) {
  // Taken after the caller has set up its failure, so whatever that changed is part of the state
  // to return to.
  const auto before = State();
  EXPECT_EQ(OutcomeOf(Deploy("web", "box")), error);
  EXPECT_EQ(State(), before);
  // The state lists ports in use or still tagged. This reads the row itself, to show that it still
  // exists and is free again.
  EXPECT_THAT(Sql(dbPath_, "SELECT status, service_name FROM ports WHERE port = 20000"),
              ElementsAre("free|"));
  // The whole list is compared in order, so a clean-up command too many fails as much as a missing
  // one.
  EXPECT_THAT(Commands(), ::testing::ElementsAreArray(commands));
}

TEST_F(DeployerTest, FailedProvisioningReleasesThePort) {
  // The installation check itself fails. Nothing has been written to the container yet, so the
  // undo has only the port to give back and sends no removal.
  executor_->ReplyFailure("box", 1, "Error: Instance not found\n");
  ExpectUndone(
      "failed to deploy FRP Client: failed to check FRP installation: failed to execute command "
      "in container box: exit status 1\nOutput: Error: Instance not found\n",
      {"box: test"});
  EXPECT_EQ(ReadFile(traefikPath_), "");
}

TEST_F(DeployerTest, FailedTraefikUpdateRemovesTheUnitAndReleasesThePort) {
  // A missing file gets through validation, and the first write to it fails. By then frpc is
  // running, so the undo has to remove the unit, box having no other service.
  std::filesystem::remove(traefikPath_);
  ExpectUndone("failed to update Traefik config: failed to read config: open " + traefikPath_ +
                   ": no such file or directory",
               {"box: test", "box: ini web:20000", "box: unit", "box: start", "box: remove"});
  EXPECT_FALSE(std::filesystem::exists(traefikPath_));
}

TEST_F(DeployerTest, FailedInsertRemovesRoutesAndUnitAndReleasesThePort) {
  // The insert is the last step that can fail here, after the route has been written, so this undo
  // covers route, unit and port together.
  Sql(dbPath_,
      "CREATE TRIGGER refuse BEFORE INSERT ON services "
      "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  ExpectUndone("failed to save service to database: disk on fire",
               {"box: test", "box: ini web:20000", "box: unit", "box: start", "box: remove"});
  // The route was written and taken out again, which leaves empty maps in place of the empty text
  // the file started with.
  EXPECT_EQ(ReadFile(traefikPath_), kNoRoutes);
}

TEST_F(DeployerTest, DeletesEverythingAndKeepsTheAuditTrail) {
  ASSERT_TRUE(Deploy("web", "box"));
  Commands();
  Log();
  EXPECT_EQ(OutcomeOf(host_->deployer().Delete("web")), "success");
  EXPECT_EQ(Log(), "Deleting service: web\nService deleted: web\n");
  EXPECT_THAT(Commands(), ElementsAre("box: remove"));
  EXPECT_EQ(ReadFile(traefikPath_), kNoRoutes);
  EXPECT_THAT(UsedPorts(), IsEmpty());
  EXPECT_THAT(Services(), IsEmpty());
  // The log rows refer to the service by id 1 and outlive its record, so the history of a deleted
  // service can still be read.
  EXPECT_THAT(
      Logs(),
      ElementsAre("1|deploy|success|Service deployed successfully at https://web.example.com",
                  "1|delete|success|Service deleted successfully"));
}

TEST_F(DeployerTest, DeletingAnUnknownNameDoesNothing) {
  const auto before = State();
  EXPECT_EQ(OutcomeOf(host_->deployer().Delete("nope")), "service not found: record not found");
  // The line is logged before the name is looked up, so it appears even though nothing is deleted.
  EXPECT_EQ(Log(), "Deleting service: nope\n");
  EXPECT_EQ(State(), before);
  EXPECT_THAT(Commands(), IsEmpty());
}

TEST_F(DeployerTest, DeletionWarnsAboutEachFailedCleanUpAndGoesOn) {
  ASSERT_TRUE(Deploy("web", "box"));
  Log();
  // This text says the container is gone, and with it its frpc, so the failure becomes a warning.
  // The file and the port row are removed next, so that all three clean-ups fail in one deletion.
  executor_->ReplyFailure("box", 1, "Error: Instance not found\n");
  std::filesystem::remove(traefikPath_);
  Sql(dbPath_, "DELETE FROM ports WHERE port = 20000");
  EXPECT_EQ(OutcomeOf(host_->deployer().Delete("web")), "success");
  EXPECT_EQ(Log(),
            "Deleting service: web\n"
            "Warning: failed to remove FRP Client: failed to execute command in container box: "
            "exit status 1\nOutput: Error: Instance not found\n"
            "Warning: failed to remove Traefik config: failed to read config: open " +
                traefikPath_ +
                ": no such file or directory\n"
                "Warning: failed to release port: port 20000 not found\n"
                "Service deleted: web\n");
  // The record goes although every clean-up failed; otherwise a service whose container no longer
  // exists could never be deleted.
  EXPECT_THAT(Services(), IsEmpty());
  EXPECT_THAT(Logs(), ElementsAre(::testing::StartsWith("1|deploy|"),
                                  "1|delete|success|Service deleted successfully"));
}

// Only a container that is gone lets a deletion go on: when Incus cannot be reached (or the
// container cannot be changed) its frpc may still hold the port, so nothing changes.
// The container's project is part of its identity: recorded at deployment (the client's current
// one, or one named with the container) and used by every later command, wherever the client has
// switched to.
TEST_F(DeployerTest, TheContainersProjectIsRecordedAndUsedLater) {
  executor_->SetCurrentProject("p1");
  ASSERT_TRUE(Deploy("web", "box"));
  EXPECT_THAT(Commands(),
              ElementsAre("box: test", "box: ini web:20000", "box: unit", "box: start"));
  EXPECT_THAT(Sql(dbPath_, "SELECT service_id, project FROM service_projects"),
              ElementsAre("1|p1"));

  // Switched back to the default project: box there is another container.
  executor_->SetCurrentProject("default");
  // The name box now means the container in the default project. Its frpc.ini lists api alone,
  // although web is stored for a container of the same name, because the recorded projects differ.
  ASSERT_TRUE(Deploy("api", "box", 9000));
  EXPECT_THAT(Commands(),
              ElementsAre("box: test", "box: ini api:20001", "box: unit", "box: start"));
  // A prefix before the slash names the project, whatever the client's current one is. This is the
  // container that web runs in, so the new configuration holds both web and docs.
  ASSERT_TRUE(Deploy("docs", "p1/box"));
  EXPECT_THAT(Commands(), ElementsAre("p1/box: test", "p1/box: ini web:20000 docs:20002",
                                      "p1/box: unit", "p1/box: start"));
  // Services 1 and 3 belong to p1. Service 2, api, was deployed in the default project and has no
  // row.
  EXPECT_THAT(Sql(dbPath_, "SELECT service_id, project FROM service_projects"),
              ElementsAre("1|p1", "3|p1"));

  // The client is still on the default project, but the commands go to p1/box because the record
  // of web says so. Using the current project would have changed the container of api.
  ASSERT_TRUE(host_->deployer().Delete("web"));
  ASSERT_TRUE(host_->deployer().Delete("docs"));
  EXPECT_THAT(Commands(), ElementsAre("p1/box: test", "p1/box: ini docs:20002", "p1/box: unit",
                                      "p1/box: start", "p1/box: remove"));
  // The project rows are deleted together with their services.
  EXPECT_THAT(Sql(dbPath_, "SELECT service_id, project FROM service_projects"), IsEmpty());
}

TEST_F(DeployerTest, DeletionStopsWhenTheContainerCannotBeReached) {
  ASSERT_TRUE(Deploy("web", "box"));
  const auto before = State();
  const std::string routes = ReadFile(traefikPath_);
  Log();
  // The message reports a socket that cannot be reached and says nothing about the container, so
  // its frpc may well be running.
  executor_->ReplyFailure("box", 1,
                          "Error: Get \"http://unix.socket/1.0\": dial unix /var/lib/incus/"
                          "unix.socket: connect: no such file or directory\n");
  EXPECT_EQ(OutcomeOf(host_->deployer().Delete("web")),
            "failed to remove FRP Client from container box; the service, its port and its route "
            "stay: failed to execute command in container box: exit status 1\nOutput: Error: Get "
            "\"http://unix.socket/1.0\": dial unix /var/lib/incus/unix.socket: connect: no such "
            "file or directory\n");
  // If the port were released here, another service could get it while the old frpc still held it
  // on the server.
  EXPECT_EQ(State(), before);
  EXPECT_EQ(ReadFile(traefikPath_), routes);
}

TEST_F(DeployerTest, ARecordThatCannotBeDeletedStays) {
  ASSERT_TRUE(Deploy("web", "box"));
  // The record is deleted after the clean-up, so this failure comes when the unit, the route and
  // the port are already gone.
  Sql(dbPath_,
      "CREATE TRIGGER keep BEFORE DELETE ON services "
      "BEGIN SELECT RAISE(ABORT, 'read-only medium'); END");
  EXPECT_EQ(OutcomeOf(host_->deployer().Delete("web")),
            "failed to delete service from database: read-only medium");
  EXPECT_THAT(Services(), ElementsAre(::testing::StartsWith("1|web|")));
  // No row for the deletion is written while the record is still there.
  EXPECT_THAT(Logs(), ElementsAre(::testing::StartsWith("1|deploy|")));
  // The clean-up already ran; deleting again finds the record and repeats it.
  Sql(dbPath_, "DROP TRIGGER keep");
  Commands();
  EXPECT_EQ(OutcomeOf(host_->deployer().Delete("web")), "success");
  EXPECT_THAT(Commands(), ElementsAre("box: remove"));
}

// Deleting again, as the error suggests, freed the port by number: by then a newer service held
// it and lost it.
TEST_F(DeployerTest, DeletingAgainAfterAFailedRecordDeletionLeavesANewerServicesPortAlone) {
  // The failed deletion gives port 20000 back while the record of web still names it. api, in
  // another container, then takes it as the lowest free port.
  ASSERT_TRUE(Deploy("web", "box"));
  Sql(dbPath_,
      "CREATE TRIGGER keep BEFORE DELETE ON services "
      "BEGIN SELECT RAISE(ABORT, 'read-only medium'); END");
  EXPECT_EQ(OutcomeOf(host_->deployer().Delete("web")),
            "failed to delete service from database: read-only medium");
  Sql(dbPath_, "DROP TRIGGER keep");
  EXPECT_EQ(OutcomeOf(Deploy("api", "other")), "deployed api on 20000");
  Log();

  EXPECT_EQ(OutcomeOf(host_->deployer().Delete("web")), "success");
  // The release compares the holder's name as well as the number. It finds api on 20000, warns and
  // leaves the row alone, and the record of web is still deleted.
  EXPECT_EQ(Log(),
            "Deleting service: web\n"
            "Warning: failed to release port: port 20000 is no longer held by web: it is used by "
            "api\n"
            "Service deleted: web\n");
  EXPECT_THAT(UsedPorts(), ElementsAre("20000|api|other|api.example.com"));
  EXPECT_THAT(Services(), ElementsAre(::testing::HasSubstr("|api|other|")));
}

TEST_F(DeployerTest, ServicesOfOneContainerShareItsFrpcConfiguration) {
  ASSERT_TRUE(Deploy("web", "box"));
  ASSERT_TRUE(Deploy("api", "box", 9000));
  ASSERT_TRUE(Deploy("db", "other"));
  ASSERT_TRUE(Deploy("docs", "box"));
  // Each deployment writes the full frpc.ini of its container from the stored services, in the
  // order they were deployed. Writing just the new section would stop the forwarding of the
  // others. The service db lives in another container and does not appear in the lists for box.
  EXPECT_THAT(Commands(),
              ElementsAre("box: test", "box: ini web:20000", "box: unit", "box: start", "box: test",
                          "box: ini web:20000 api:20001", "box: unit", "box: start", "other: test",
                          "other: ini db:20002", "other: unit", "other: start", "box: test",
                          "box: ini web:20000 api:20001 docs:20003", "box: unit", "box: start"));

  // Deleting one of several rewrites the configuration without it; the last one removes the unit.
  ASSERT_TRUE(host_->deployer().Delete("api"));
  EXPECT_THAT(Commands(),
              ElementsAre("box: test", "box: ini web:20000 docs:20003", "box: unit", "box: start"));
  ASSERT_TRUE(host_->deployer().Delete("web"));
  ASSERT_TRUE(host_->deployer().Delete("docs"));
  EXPECT_THAT(Commands(), ElementsAre("box: test", "box: ini docs:20003", "box: unit", "box: start",
                                      "box: remove"));
  // Three deletions in box took out exactly their own routes and left the one that belongs to the
  // other container.
  EXPECT_EQ(Routes(traefikPath_),
            (std::map<std::string, std::string>{{"db", Route("db.example.com", 20002)}}));
}

TEST_F(DeployerTest, UndoInASharedContainerRestoresTheOtherServices) {
  ASSERT_TRUE(Deploy("web", "box"));
  Commands();
  // A failed Traefik update, then a failed insert.
  const std::string routes = ReadFile(traefikPath_);
  std::filesystem::remove(traefikPath_);
  EXPECT_THAT(OutcomeOf(Deploy("api", "box")),
              ::testing::StartsWith("failed to update Traefik config: "));
  // Puts the route file back so that the second attempt gets past the Traefik step and fails at
  // the insert.
  dir_.Write("traefik.yml", routes);
  Sql(dbPath_,
      "CREATE TRIGGER refuse BEFORE INSERT ON services "
      "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  EXPECT_EQ(OutcomeOf(Deploy("api", "box")), "failed to save service to database: disk on fire");
  // Both attempts try api on 20001, which is possible only because the first undo gave that port
  // back.
  const std::vector<std::string> attempt = {"box: test", "box: ini web:20000 api:20001",
                                            "box: unit", "box: start"};
  // The undo does not remove the unit, as in a container of its own, but writes the configuration
  // once more from the stored services, which do not include api.
  const std::vector<std::string> restore = {"box: test", "box: ini web:20000", "box: unit",
                                            "box: start"};
  std::vector<std::string> expected;
  for (int i = 0; i < 2; ++i) {
    expected.insert(expected.end(), attempt.begin(), attempt.end());
    expected.insert(expected.end(), restore.begin(), restore.end());
  }
  EXPECT_EQ(Commands(), expected);
  EXPECT_EQ(ReadFile(traefikPath_), routes);
  EXPECT_THAT(UsedPorts(), ElementsAre("20000|web|box|web.example.com"));
}

TEST_F(DeployerTest, ListsNewestFirst) {
  auto empty = host_->deployer().ListServices();
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());
  // The ids are 1, 2 and 3 in this order, so the newest, c, has to come first in the list.
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(Deploy(name, "box"));
  auto services = host_->deployer().ListServices();
  ASSERT_TRUE(services);
  std::vector<std::string> names;
  for (const db::Service& s : *services) names.push_back(s.Name);
  EXPECT_THAT(names, ElementsAre("c", "b", "a"));
}

// Runs `hook` once, in the middle of the first command of `container` that matches `command`.
class HookedExecutor : public FakeExecutor {
 public:
  HookedExecutor(std::string container, std::string command, std::function<void()> hook)
      : container_(std::move(container)), command_(std::move(command)), hook_(std::move(hook)) {}

  base::Result<std::string> ExecuteInContainer(const std::string& containerName,
                                               const std::string& command) override {
    // The hook is emptied before it is called, so it runs once even if the same command comes
    // again during the undo. It runs before the base class handles the command, which means the
    // deployment is halfway through at that point.
    if (hook_ && containerName == container_ && command == command_) std::exchange(hook_, {})();
    return FakeExecutor::ExecuteInContainer(containerName, command);
  }

 private:
  std::string container_;
  std::string command_;
  std::function<void()> hook_;
};

// An undo released its port by number, whoever held it by then.
TEST_F(DeployerTest, AnUndoLeavesAPortThatIsNoLongerItsOwnAlone) {
  // When frpc is started, web already holds port 20000. The update hands the row to another name
  // and leaves the container as it is, which is why box still appears in the expected row.
  auto executor = std::make_shared<HookedExecutor>("box", kStart, [&] {
    Sql(dbPath_,
        "UPDATE ports SET service_name = 'newer', domain = 'n.example.com' "
        "WHERE port = 20000");
  });
  Host host(dbPath_, traefikPath_, executor);
  // Without the file the route write fails right after the start command, which sends the
  // deployment into its undo.
  std::filesystem::remove(traefikPath_);
  EXPECT_THAT(OutcomeOf(host.deployer().Deploy({"web", "box", "web.example.com", 80})),
              ::testing::StartsWith("failed to update Traefik config: "));
  // The refused release is a warning; the caller still gets the error that caused the undo.
  EXPECT_THAT(Log(), ::testing::HasSubstr("Warning: failed to release port: port 20000 is no "
                                          "longer held by web: it is used by newer\n"));
  EXPECT_THAT(UsedPorts(), ElementsAre("20000|newer|box|n.example.com"));
}

// Two processes deploy the same name, one of them without this one's lock files (an older
// version); the other one stores it while this one provisions frpc, then this one overwrites the
// other's routes and fails at the insert. Its undo must leave the winner's port, routes and frpc
// section as the winner made them.
TEST_F(DeployerTest, ALosingDeploymentInAnotherProcessLeavesTheWinnerIntact) {
  // The winner is placed in another container first and then in the loser's own, because the
  // loser's undo has to end differently in the two cases.
  for (const std::string winnerContainer : {"other", "box"}) {
    SCOPED_TRACE(winnerContainer);
    TempDir dir;
    const std::string dbPath = dir.File("shared.db");
    const std::string traefikPath = dir.Write("traefik.yml", "");
    auto winnerExecutor = std::make_shared<FakeExecutor>();
    // Its own lock folder keeps the two deployers from excluding each other, which is what lets
    // the winner run to its end from inside the loser's call.
    Host winner(dbPath, traefikPath, winnerExecutor, {}, dir.File("older.locks"));
    std::string winnerOutcome;
    auto loserExecutor = std::make_shared<HookedExecutor>("box", kStart, [&] {
      // The loser already holds 20000 at this moment, so the winner is given 20001.
      winnerOutcome =
          OutcomeOf(winner.deployer().Deploy({"web", winnerContainer, "web.example.com", 8080}));
    });
    Host loser(dbPath, traefikPath, loserExecutor);

    EXPECT_EQ(OutcomeOf(loser.deployer().Deploy({"web", "box", "web.example.com", 9090})),
              "failed to save service to database: UNIQUE constraint failed: services.name");
    EXPECT_EQ(winnerOutcome, "deployed web on 20001");
    // The loser overwrote this route with port 20000. Simply removing it in the undo would cut off
    // the winner, so the route must be back at the stored 20001.
    EXPECT_EQ(Routes(traefikPath),
              (std::map<std::string, std::string>{{"web", Route("web.example.com", 20001)}}));
    EXPECT_THAT(Sql(dbPath,
                    "SELECT port, service_name, container_name FROM ports "
                    "WHERE status != 'free' OR service_name != ''"),
                ElementsAre("20001|web|" + winnerContainer));
    // The two hosts have separate executors, so this list holds the loser's commands alone, even
    // when both use box.
    std::vector<std::string> loserCommands;
    for (const auto& call : loserExecutor->calls()) loserCommands.push_back(Describe(call));
    // The loser's container goes back to what the store says it forwards.
    EXPECT_EQ(loserCommands.back(), winnerContainer == "box" ? "box: start" : "box: remove");
    if (winnerContainer == "box") {
      // The loser's first configuration names its own port 20000. The second is written from the
      // winner's record and names 20001.
      EXPECT_THAT(loserCommands,
                  ElementsAre("box: test", "box: ini web:20000", "box: unit", "box: start",
                              "box: test", "box: ini web:20001", "box: unit", "box: start"));
    }
  }
}

// Deployments from many threads through the real executor and the stand-in containers.
class DeployerConcurrencyTest : public ::testing::Test {
 protected:
  // Eight deployments fit into the pool of ten ports, so none of them can fail for want of a port.
  static constexpr int kThreads = 8;
  static constexpr const char* kIni = "/opt/frp/frp_0.52.0_linux_amd64/frpc.ini";
  static constexpr const char* kUnit = "/etc/systemd/system/frpc.service";

  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so the containers are
    // not activated on a machine that cannot support them.
    if (!ContainerFixture::Supported()) GTEST_SKIP() << "needs root and unshare --mount";
    fixture_.Activate();
  }

  // Runs `work(i)` for i in [0, n) on n threads at once and returns the outcomes by i.
  template <typename Work>
  static std::vector<std::string> InParallel(int n, Work work) {
    // Sized before the threads start. Each thread writes only the element at its own index, so the
    // vector needs no lock.
    std::vector<std::string> outcomes(n);
    std::vector<std::jthread> threads;
    // `i` is captured by value because the loop goes on changing it while the threads run.
    for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { outcomes[i] = OutcomeOf(work(i)); });
    // Destroying a jthread joins it, so all outcomes are written before they are returned. Without
    // this line the vector could be returned while threads still write to it.
    threads.clear();
    return outcomes;
  }

  std::vector<std::string> UsedPorts() {
    return Sql(dbPath_,
               "SELECT port, service_name, container_name FROM ports "
               "WHERE status != 'free' OR service_name != '' ORDER BY port");
  }
  std::vector<std::string> ProxiesIn(const std::string& container) {
    // The pattern in Proxies needs a line break before a header, so one is put in front in case a
    // section starts on the first line of the file.
    return Proxies("\n" + fixture_.ReadFile(container, kIni));
  }

  Capture capture_;
  ContainerFixture fixture_{{"c0", "c1", "c2", "c3"}};
  TempDir dir_;
  std::string dbPath_ = dir_.File("tunnelsmith.db");
  std::string traefikPath_ = dir_.Write("traefik.yml", "");
  // Built last, from the paths above and with the real executor, so commands run in the fixture's
  // containers and the tests can look at the files they leave.
  Host host_{dbPath_, traefikPath_, incus::NewExecutor()};
};

TEST_F(DeployerConcurrencyTest, DistinctNamesAllSucceedAndAllDeleteCleanly) {
  // Two services in each of four containers.
  auto outcomes = InParallel(kThreads, [&](int i) {
    // For i = 5 this is s5 in container c1, which it shares with s1.
    const std::string name = "s" + std::to_string(i);
    return host_.deployer().Deploy({name, "c" + std::to_string(i % 4), name + ".example.com", 80});
  });
  std::map<std::string, std::string> expectedRoutes;
  std::map<std::string, std::set<std::string>> expectedProxies;
  std::set<std::string> ports;
  for (int i = 0; i < kThreads; ++i) {
    const std::string name = "s" + std::to_string(i);
    // Which service gets which port depends on the timing of the threads, so the port is read from
    // the outcome: "deployed s3 on 20006" gives "20006".
    const std::string port = outcomes[i].substr(outcomes[i].rfind(' ') + 1);
    // Must stop the test here on a failed deployment, since the conversion to a number below would
    // throw on the end of an error text.
    ASSERT_EQ(outcomes[i], "deployed " + name + " on " + port);
    ports.insert(port);
    expectedRoutes[name] = Route(name + ".example.com", std::stoi(port));
    expectedProxies["c" + std::to_string(i % 4)].insert(name + ":" + port);
  }
  // A set drops duplicates, so eight entries mean that no port was handed out twice.
  EXPECT_EQ(ports.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(Routes(traefikPath_), expectedRoutes);
  for (const auto& [container, proxies] : expectedProxies) {
    const auto written = ProxiesIn(container);
    // Compared as sets because the order of the two sections depends on which thread came first.
    // The size check after it catches a section written twice, which a set would hide.
    EXPECT_EQ(std::set<std::string>(written.begin(), written.end()), proxies) << container;
    EXPECT_EQ(written.size(), 2u) << container;
  }
  EXPECT_EQ(UsedPorts().size(), static_cast<size_t>(kThreads));

  auto deleted =
      InParallel(kThreads, [&](int i) { return host_.deployer().Delete("s" + std::to_string(i)); });
  EXPECT_THAT(deleted, ::testing::Each("success"));
  EXPECT_EQ(ReadFile(traefikPath_), kNoRoutes);
  EXPECT_THAT(UsedPorts(), IsEmpty());
  // The two deletions for a container may run in either order; whichever is last finds no service
  // left and removes the unit.
  for (const char* container : {"c0", "c1", "c2", "c3"}) {
    EXPECT_FALSE(fixture_.Exists(container, kUnit)) << container;
  }
}

TEST_F(DeployerConcurrencyTest, OneNameHasExactlyOneWinner) {
  auto outcomes = InParallel(4, [&](int i) {
    return host_.deployer().Deploy({"web", "c" + std::to_string(i), "web.example.com", 80});
  });
  int winner = -1;
  for (int i = 0; i < 4; ++i) {
    if (outcomes[i].starts_with("deployed ")) {
      ASSERT_EQ(winner, -1) << "two winners";
      winner = i;
    } else {
      // The losers fail in validation and not at the insert. Deployments within one process must
      // therefore take turns, so that each loser already sees the stored name.
      EXPECT_EQ(outcomes[i], "validation failed: service name already exists: web");
    }
  }
  ASSERT_NE(winner, -1);
  const std::string container = "c" + std::to_string(winner);
  const std::string port = outcomes[winner].substr(outcomes[winner].rfind(' ') + 1);
  EXPECT_THAT(UsedPorts(), ElementsAre(port + "|web|" + container));
  EXPECT_EQ(
      Routes(traefikPath_),
      (std::map<std::string, std::string>{{"web", Route("web.example.com", std::stoi(port))}}));
  EXPECT_THAT(ProxiesIn(container), ElementsAre("web:" + port));
  for (int i = 0; i < 4; ++i) {
    if (i != winner) {
      // A loser is refused before it writes anything to its container, so not even a configuration
      // file may be there.
      EXPECT_FALSE(fixture_.Exists("c" + std::to_string(i), kIni)) << i;
    }
  }
}

TEST_F(DeployerConcurrencyTest, AFailedDeploymentsUndoTouchesNoOtherService) {
  // The condition lets the other three inserts through, so a single deployment is undone while the
  // rest are under way.
  Sql(dbPath_,
      "CREATE TRIGGER refuse BEFORE INSERT ON services WHEN NEW.name = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'bad deployment'); END");
  // The failing service shares c0 with a and b, which is where a careless undo would do damage. c
  // sits in a container of its own.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"a", "c0"}, {"bad", "c0"}, {"b", "c0"}, {"c", "c1"}};
  auto outcomes = InParallel(4, [&](int i) {
    const auto& [name, container] = requests[i];
    return host_.deployer().Deploy({name, container, name + ".example.com", 80});
  });
  EXPECT_EQ(outcomes[1], "failed to save service to database: bad deployment");
  std::map<std::string, std::string> routes;
  std::vector<std::string> used;
  std::set<std::string> c0;
  for (int i : {0, 2, 3}) {
    const auto& [name, container] = requests[i];
    const std::string port = outcomes[i].substr(outcomes[i].rfind(' ') + 1);
    ASSERT_EQ(outcomes[i], "deployed " + name + " on " + port);
    routes[name] = Route(name + ".example.com", std::stoi(port));
    used.push_back(port + "|" + name + "|" + container);
    if (container == "c0") c0.insert(name + ":" + port);
  }
  // UsedPorts sorts by number and this sorts as text; the two agree because all ports have five
  // digits.
  std::sort(used.begin(), used.end());
  EXPECT_EQ(UsedPorts(), used);
  EXPECT_EQ(Routes(traefikPath_), routes);
  const auto written = ProxiesIn("c0");
  EXPECT_EQ(std::set<std::string>(written.begin(), written.end()), c0);
  // Two sections, for a and b: the one for bad was taken out, whether its undo ran before, between
  // or after the other deployments.
  EXPECT_EQ(written.size(), 2u);
  // The undo may remove the unit only when no stored service needs the container, and at the end
  // c0 has two, so the unit must be there.
  EXPECT_TRUE(fixture_.Exists("c0", kUnit));
}

}  // namespace
}  // namespace tunnelsmith::core
