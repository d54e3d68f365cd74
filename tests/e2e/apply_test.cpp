// plan, apply and export as operators run them: the built executable against a real SQLite file,
// the Traefik file or a real Redis, and stand-in containers that run the provisioning for real;
// the stand-in's call log tells which container commands ran.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/db/db_testing.h"
#include "tests/support/container_fixture.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

using testing::ContainerFixture;
using ::testing::HasSubstr;
using testing::kIni;
using testing::ProcessResult;
using testing::Sql;
using testing::StripLogTimes;
using testing::TempDir;

std::string Service(const std::string& name, const std::string& container,
                    const std::string& domain, int port) {
  return "    - name: " + name + "\n      container: " + container + "\n      domain: " + domain +
         "\n      port: " + std::to_string(port) + "\n";
}

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ContainerFixture::Supported()) GTEST_SKIP() << "needs root and unshare --mount";
    Init();
  }

  void Init(const std::string& extra = "") {
    config_ =
        work_.Write("tunnelsmith.yaml", "database:\n  path: " + db_ +
                                            "\nport_pool:\n  start: 20000\n  end: 20009\n"
                                            "frp:\n  server_addr: 10.0.0.1\n  server_port: 7000\n"
                                            "  token: s3cret\n"
                                            "traefik:\n  config_path: " +
                                            traefik_ + "\n  host_ip: 10.0.0.1\n" + extra);
    ProcessResult init = Run({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
  }

  ProcessResult Run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--config", config_});
    testing::ProcessOptions options = fixture_.Options();
    options.cwd = work_.path();
    options.stdin_text = input;
    return testing::RunTunnelsmith(args, options);
  }
  std::string File(const std::string& services) {
    return work_.Write("services.yaml", "version: 1\nservices:\n" + services);
  }
  // `apply --yes` that must end with `status`; returns standard output.
  std::string Apply(std::vector<std::string> args, int status = 0) {
    args.insert(args.begin(), {"apply", "--yes"});
    ProcessResult r = Run(args);
    EXPECT_EQ(r.status, status) << r.out << r.err;
    return r.out;
  }
  // name, container, domain and local port of each stored service, by name.
  std::vector<std::string> Listed() {
    ProcessResult r = Run({"list", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    std::vector<std::string> rows;
    for (const auto& s : doc["services"]) {
      rows.push_back(s["name"].get<std::string>() + " " + s["container_name"].get<std::string>() +
                     " " + s["domain"].get<std::string>() + " " +
                     std::to_string(s["local_port"].get<int>()));
    }
    std::ranges::sort(rows);
    return rows;
  }
  void ExpectDoctorFindsNothing() {
    ProcessResult doctor = Run({"doctor"});
    EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
    EXPECT_THAT(doctor.out, HasSubstr("No inconsistencies found"));
  }

  ContainerFixture fixture_{{"box", "box2"}};
  TempDir work_;
  std::string db_ = work_.File("tunnelsmith.db");
  std::string traefik_ = work_.Write("traefik.yml", "");
  std::string config_;
};

TEST_F(ApplyTest, CreatesChangesPrunesAndThenHasNothingToDo) {
  ProcessResult manual =
      Run({"deploy", "manual", "-c", "box2", "-d", "manual.example.com", "-p", "5000"});
  ASSERT_EQ(manual.status, 0) << manual.err;
  const std::string file = File(Service("web", "box", "web.example.com", 8080) +
                                Service("api", "box", "api.example.com", 9000));

  ProcessResult plan = Run({"plan", file});
  EXPECT_EQ(plan.status, 2) << plan.err;
  EXPECT_EQ(plan.out,
            "+ create api: container box, domain api.example.com, port 9000\n"
            "+ create web: container box, domain web.example.com, port 8080\n"
            "  not in " +
                file +
                " (kept; --prune deletes them): manual\n"
                "\nPlan: 2 to create, 0 to change, 0 to replace, 0 to delete.\n");
  EXPECT_THAT(Listed(), ::testing::ElementsAre("manual box2 manual.example.com 5000"));

  EXPECT_THAT(Apply({file}), HasSubstr("✓ create api: public port 20001\n"
                                       "✓ create web: public port 20002\n"
                                       "\nApply complete: 2 steps carried out.\n"));
  EXPECT_THAT(Listed(), ::testing::ElementsAre("api box api.example.com 9000",
                                               "manual box2 manual.example.com 5000",
                                               "web box web.example.com 8080"));
  ExpectDoctorFindsNothing();

  // Once the host matches: nothing planned, no container command.
  const size_t calls = fixture_.IncusCalls().size();
  EXPECT_THAT(Apply({file}), HasSubstr("No changes: the host matches " + file));
  ProcessResult again = Run({"plan", "--json", file});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "{\"source\":\"" + file +
                           "\",\"prune\":false,\"steps\":[],\"unchanged\":[\"api\",\"web\"],"
                           "\"not_listed\":[\"manual\"]}\n");
  EXPECT_EQ(fixture_.IncusCalls().size(), calls);

  // web moves to another domain and port, api goes, shop comes; manual goes with --prune.
  File(Service("web", "box", "www.example.com", 8081) +
       Service("shop", "box2", "api.example.com", 3000));
  const std::string out = Apply({"--prune", file});
  EXPECT_THAT(out, HasSubstr("- delete api: container box, domain api.example.com, port 9000\n"
                             "- delete manual: container box2, domain manual.example.com, port "
                             "5000\n"
                             "~ change web: domain web.example.com -> www.example.com, port 8080 "
                             "-> 8081\n"
                             "+ create shop: container box2, domain api.example.com, port 3000\n"));
  EXPECT_THAT(out, HasSubstr("Apply complete: 4 steps carried out."));
  EXPECT_THAT(Listed(), ::testing::ElementsAre("shop box2 api.example.com 3000",
                                               "web box www.example.com 8081"));
  EXPECT_THAT(fixture_.ReadFile("box", kIni), HasSubstr("local_port = 8081\n"));
  EXPECT_THAT(fixture_.ReadFile("box", kIni), ::testing::Not(HasSubstr("[api]")));
  ExpectDoctorFindsNothing();
  EXPECT_THAT(Sql(db_,
                  "SELECT s.name, m.source FROM managed_services m JOIN services s ON "
                  "s.id = m.service_id ORDER BY s.name"),
              ::testing::ElementsAre("shop|file", "web|file"));
  EXPECT_THAT(Sql(db_, "SELECT count(*) FROM managed_services"), ::testing::ElementsAre("2"));

  // A managed service is deleted by its file, or with --force.
  ProcessResult refused = Run({"delete", "web"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(StripLogTimes(refused.err),
              HasSubstr("Failed to delete service: service web is managed by apply (from a "
                        "services file): remove it there and apply, or give --force\n"));
  EXPECT_EQ(Run({"delete", "web", "--force"}).status, 0);
  EXPECT_THAT(Listed(), ::testing::ElementsAre("shop box2 api.example.com 3000"));
}

TEST_F(ApplyTest, WithRoutesInRedis) {
  testing::RedisServer redis;
  Init("  provider: redis\n  redis:\n    addr: " + redis.Address() + "\n");
  const std::string file = File(Service("web", "box", "web.example.com", 8080));
  Apply({file});
  EXPECT_EQ(redis.Keys().at("traefik/http/services/web/loadBalancer/servers/0/url"),
            "http://10.0.0.1:20000");
  ExpectDoctorFindsNothing();
  const size_t calls = fixture_.IncusCalls().size();
  EXPECT_THAT(Apply({file}), HasSubstr("No changes"));
  EXPECT_EQ(fixture_.IncusCalls().size(), calls);

  // A route lost from the store is planned and written again, without a container command.
  redis.Del("traefik/http/routers/web/rule");
  ProcessResult plan = Run({"plan", file});
  EXPECT_EQ(plan.status, 2);
  EXPECT_THAT(plan.out, HasSubstr("~ change web: route differs, written again (to "
                                  "http://10.0.0.1:20000)\n"));
  EXPECT_THAT(Apply({file}), HasSubstr("✓ change web: route written again\n"));
  EXPECT_EQ(fixture_.IncusCalls().size(), calls);
  ExpectDoctorFindsNothing();
}

// A services file holds HTTP services: a tcp service is refused by name rather than written as an
// HTTP one, which the host that applies the file would then publish as such.
TEST_F(ApplyTest, ExportRefusesServicesBeyondHTTP) {
  ProcessResult deployed = Run({"deploy", "game", "-c", "box", "-p", "25565", "--protocol", "tcp"});
  ASSERT_EQ(deployed.status, 0) << deployed.err;
  ProcessResult exported = Run({"export"});
  EXPECT_EQ(exported.status, 1);
  EXPECT_EQ(exported.out, "");
  EXPECT_THAT(exported.err, HasSubstr("Failed to export services: service game is a tcp service; "
                                      "a services file holds http services only\n"));
}

TEST_F(ApplyTest, ExportedServicesRebuildAFreshHost) {
  ASSERT_EQ(Run({"deploy", "web", "-c", "box", "-d", "web.example.com", "-p", "8080"}).status, 0);
  ASSERT_EQ(Run({"deploy", "blog", "-c", "box2", "-d", "Blog.Example.com", "-p", "2368"}).status,
            0);
  ProcessResult exported = Run({"export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, "version: 1\nservices:\n" +
                              Service("blog", "box2", "Blog.Example.com", 2368) +
                              Service("web", "box", "web.example.com", 8080));
  ProcessResult json = Run({"export", "--json"});
  EXPECT_EQ(json.out,
            "{\"version\":1,\"services\":[{\"name\":\"blog\",\"container\":\"box2\",\"domain\":"
            "\"Blog.Example.com\",\"port\":2368},{\"name\":\"web\",\"container\":\"box\","
            "\"domain\":\"web.example.com\",\"port\":8080}]}\n");
  const std::vector<std::string> before = Listed();

  // A fresh host: new database, Traefik file and containers.
  ContainerFixture fresh({"box", "box2"});
  TempDir other;
  const std::string config =
      other.Write("tunnelsmith.yaml",
                  "database:\n  path: " + other.File("tunnelsmith.db") +
                      "\nport_pool:\n  start: 20000\n  end: 20009\n"
                      "frp:\n  server_addr: 10.0.0.1\n  server_port: 7000\n  token: s3cret\n"
                      "traefik:\n  config_path: " +
                      other.Write("traefik.yml", "") + "\n  host_ip: 10.0.0.1\n");
  testing::ProcessOptions options = fresh.Options();
  options.cwd = other.path();
  ASSERT_EQ(testing::RunTunnelsmith({"--config", config, "init"}, options).status, 0);
  for (const std::string& text : {exported.out, json.out}) {
    options.stdin_text = text;
    ProcessResult applied =
        testing::RunTunnelsmith({"--config", config, "apply", "--yes", "-"}, options);
    EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
  }
  options.stdin_text.clear();
  config_ = config;
  ProcessResult listed = testing::RunTunnelsmith({"--config", config, "list", "--json"}, options);
  const nlohmann::json doc = nlohmann::json::parse(listed.out);
  std::vector<std::string> after;
  for (const auto& s : doc["services"]) {
    after.push_back(s["name"].get<std::string>() + " " + s["container_name"].get<std::string>() +
                    " " + s["domain"].get<std::string>() + " " +
                    std::to_string(s["local_port"].get<int>()));
  }
  std::ranges::sort(after);
  EXPECT_EQ(after, before);
  EXPECT_THAT(fresh.ReadFile("box2", kIni), HasSubstr("[blog]"));
}

TEST_F(ApplyTest, RefusalsErrorsAndAFailingStep) {
  // Every problem of the file at once, each with its line; nothing runs.
  const std::string bad =
      work_.Write("bad.yaml",
                  "version: 1\nservices:\n    - name: web\n      container: box\n"
                  "      domain: web.example.com\n      prot: 8080\n    - name: api\n"
                  "      container: box\n      domain: localhost\n      port: 9000\n");
  ProcessResult invalid = Run({"apply", "--yes", bad});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(StripLogTimes(invalid.err).substr(StripLogTimes(invalid.err).find(bad + ":")),
            bad + ":3: service web: missing key \"port\"\n" + bad +
                ":6: services[0]: unknown key \"prot\" (a service has name, container, domain, "
                "port, access)\n" +
                bad + ":9: service api: invalid domain format: localhost\n" +
                "Failed to apply: 3 errors in " + bad + "\n");
  ProcessResult json = Run({"plan", "--json", bad});
  EXPECT_EQ(json.status, 1);
  EXPECT_THAT(json.out,
              ::testing::StartsWith("{\"errors\":[{\"source\":\"" + bad + "\",\"line\":3,"));
  EXPECT_THAT(json.out, ::testing::EndsWith("],\"success\":false}\n"));

  // No terminal to ask on and no --yes: refused, nothing changed.
  const std::string file = File(Service("web", "box", "web.example.com", 8080) +
                                Service("gone", "nobox", "gone.example.com", 80));
  ProcessResult unasked = Run({"apply", file}, "yes\n");
  EXPECT_EQ(unasked.status, 1);
  EXPECT_THAT(StripLogTimes(unasked.err),
              HasSubstr("Failed to apply: standard input is not a terminal to confirm on; "
                        "nothing was changed (give --yes to apply without asking)\n"));
  EXPECT_THAT(fixture_.IncusCalls(), ::testing::IsEmpty());
  EXPECT_THAT(Listed(), ::testing::IsEmpty());

  // A container that does not exist: that step fails and is undone, the other is carried out.
  ProcessResult applied = Run({"apply", "--yes", "--json", file});
  EXPECT_EQ(applied.status, 2) << applied.err;
  const nlohmann::json doc = nlohmann::json::parse(applied.out);
  EXPECT_EQ(doc["success"], false);
  EXPECT_EQ(doc["steps"][0]["service"], "gone");
  EXPECT_EQ(doc["steps"][0]["result"], "failed");
  EXPECT_THAT(doc["steps"][0]["error"].get<std::string>(),
              ::testing::StartsWith("failed to deploy FRP Client: "));
  EXPECT_EQ(doc["steps"][1]["result"], "done");
  EXPECT_THAT(Listed(), ::testing::ElementsAre("web box web.example.com 8080"));
  EXPECT_THAT(Sql(db_, "SELECT port FROM ports WHERE status = 'used'"),
              ::testing::ElementsAre("20000"));
  ExpectDoctorFindsNothing();
  // What is left is what a plan shows.
  ProcessResult left = Run({"plan", file});
  EXPECT_EQ(left.status, 2);
  EXPECT_THAT(left.out, HasSubstr("+ create gone: container nobox"));
}

// Access options in the file go into the route store with the service, are compared like its
// other parts, and come back out of export.
TEST_F(ApplyTest, AccessOptionsOfTheFile) {
  const std::string guarded =
      Service("web", "box", "web.example.com", 8080) +
      "      access:\n          ip_allow:\n              ranges: [10.0.0.0/8]\n";
  const std::string file = File(guarded);
  EXPECT_THAT(Apply({file}), HasSubstr("Apply complete: 1 step carried out."));
  EXPECT_THAT(testing::ReadFile(traefik_), HasSubstr("web-ipallow"));
  EXPECT_THAT(testing::ReadFile(traefik_), HasSubstr("- 10.0.0.0/8"));
  ExpectDoctorFindsNothing();
  const size_t calls = fixture_.IncusCalls().size();
  EXPECT_THAT(Apply({file}), HasSubstr("No changes"));
  EXPECT_EQ(fixture_.IncusCalls().size(), calls);
  ProcessResult exported = Run({"export"});
  EXPECT_EQ(exported.out, "version: 1\nservices:\n" +
                              Service("web", "box", "web.example.com", 8080) +
                              "      access:\n          ip_allow:\n              ranges:\n"
                              "                  - 10.0.0.0/8\n              depth: 0\n");

  // Without the block the options go, and no container command runs for that.
  File(Service("web", "box", "web.example.com", 8080));
  EXPECT_THAT(Apply({file}), HasSubstr("~ change web: access ip_allow -> none\n"));
  EXPECT_THAT(testing::ReadFile(traefik_), ::testing::Not(HasSubstr("web-ipallow")));
  EXPECT_EQ(fixture_.IncusCalls().size(), calls);
  ExpectDoctorFindsNothing();
}

// Another container: the service is deleted, then deployed there; when that fails it goes back.
TEST_F(ApplyTest, MovingToAnotherContainerReplacesTheService) {
  Apply({File(Service("web", "box", "web.example.com", 8080))});
  const std::string moved = File(Service("web", "box2", "web.example.com", 8080));
  EXPECT_THAT(Apply({moved}),
              HasSubstr("-/+ replace web: container box -> box2 (deleted, then deployed there "
                        "with a new public port)\n"));
  EXPECT_THAT(Listed(), ::testing::ElementsAre("web box2 web.example.com 8080"));
  EXPECT_THAT(fixture_.ReadFile("box2", kIni), HasSubstr("[web]"));
  EXPECT_FALSE(fixture_.Exists("box", "/etc/systemd/system/frpc.service"));
  ExpectDoctorFindsNothing();

  const std::string out = Apply({File(Service("web", "nobox", "web.example.com", 8080))}, 2);
  EXPECT_THAT(out, HasSubstr("✗ replace web: failed to deploy FRP Client: "));
  EXPECT_THAT(out, HasSubstr("; the service was deployed back into container box2 (public port "));
  EXPECT_THAT(Listed(), ::testing::ElementsAre("web box2 web.example.com 8080"));
  ExpectDoctorFindsNothing();
}

// On a terminal (util-linux `script` makes one) apply asks, and only "yes" goes on.
TEST_F(ApplyTest, AsksOnATerminal) {
  const std::string file = File(Service("web", "box", "web.example.com", 8080));
  const std::string command =
      testing::TunnelsmithBinary() + " --config " + config_ + " apply " + file;
  testing::ProcessOptions options = fixture_.Options();
  options.cwd = work_.path();
  options.stdin_text = "no\n";
  ProcessResult declined = testing::RunProcess({"script", "-qec", command, "/dev/null"}, options);
  EXPECT_EQ(declined.status, 1) << declined.out;
  EXPECT_THAT(declined.out,
              HasSubstr("+ create web: container box, domain web.example.com, port "
                        "8080\r\n\r\nPlan: 1 to create, 0 to change, 0 to replace, "
                        "0 to delete.\r\n\r\nCarry out 1 step? Only 'yes' goes on: "));
  EXPECT_THAT(declined.out, HasSubstr("Apply cancelled: nothing was changed"));
  EXPECT_THAT(Listed(), ::testing::IsEmpty());
  EXPECT_THAT(fixture_.IncusCalls(), ::testing::IsEmpty());

  options.stdin_text = "yes\n";
  ProcessResult agreed = testing::RunProcess({"script", "-qec", command, "/dev/null"}, options);
  EXPECT_EQ(agreed.status, 0) << agreed.out;
  EXPECT_THAT(agreed.out, HasSubstr("Apply complete: 1 step carried out."));
  EXPECT_THAT(Listed(), ::testing::ElementsAre("web box web.example.com 8080"));
}

TEST_F(ApplyTest, ServicesDeclaredInIncusKeys) {
  fixture_.SetKey("box", "user.tunnelsmith.web.domain", "web.example.com");
  fixture_.SetKey("box", "user.tunnelsmith.web.port", "8080");
  fixture_.SetKey("box2", "user.tunnelsmith.blog.domain", "blog.example.com");
  fixture_.SetKey("box2", "user.tunnelsmith.blog.port", "2368");
  fixture_.SetKey("box2", "user.other", "kept out");

  ProcessResult plan = Run({"plan", "--from-incus"});
  EXPECT_EQ(plan.status, 2) << plan.err;
  EXPECT_EQ(plan.out,
            "+ create blog: container box2, domain blog.example.com, port 2368\n"
            "+ create web: container box, domain web.example.com, port 8080\n"
            "\nPlan: 2 to create, 0 to change, 0 to replace, 0 to delete.\n");
  EXPECT_THAT(fixture_.IncusCalls(), ::testing::ElementsAre("list --format"));
  Apply({"--from-incus"});
  EXPECT_THAT(Listed(), ::testing::ElementsAre("blog box2 blog.example.com 2368",
                                               "web box web.example.com 8080"));
  EXPECT_THAT(Sql(db_, "SELECT source FROM managed_services ORDER BY service_id"),
              ::testing::ElementsAre("incus", "incus"));
  ExpectDoctorFindsNothing();

  // The keys change: one list, and the container commands of the change only.
  fixture_.SetKey("box", "user.tunnelsmith.web.port", "8081");
  fixture_.SetKey("box2", "user.tunnelsmith.blog.domain", "");
  fixture_.SetKey("box2", "user.tunnelsmith.blog.port", "");
  const size_t calls = fixture_.IncusCalls().size();
  EXPECT_THAT(Apply({"--from-incus", "--prune"}),
              HasSubstr("- delete blog: container box2, domain blog.example.com, port 2368\n"
                        "~ change web: port 8080 -> 8081\n"));
  EXPECT_THAT(Listed(), ::testing::ElementsAre("web box web.example.com 8081"));
  const size_t afterChange = fixture_.IncusCalls().size();
  EXPECT_EQ(fixture_.IncusCalls()[calls], "list --format");
  EXPECT_THAT(Apply({"--from-incus", "--prune"}), HasSubstr("No changes"));
  EXPECT_EQ(fixture_.IncusCalls().size(), afterChange + 1);
  EXPECT_EQ(fixture_.IncusCalls().back(), "list --format");

  // A key with an unknown field is an error, never ignored.
  fixture_.SetKey("box", "user.tunnelsmith.web.domian", "x.example.com");
  ProcessResult typo = Run({"plan", "--from-incus"});
  EXPECT_EQ(typo.status, 1);
  EXPECT_THAT(StripLogTimes(typo.err),
              HasSubstr("incus: container box: user.tunnelsmith.web.domian: unknown key (a "
                        "service has domain, port and access)\n"
                        "Failed to plan: 1 error in the Incus keys\n"));
}

}  // namespace
}  // namespace tunnelsmith
