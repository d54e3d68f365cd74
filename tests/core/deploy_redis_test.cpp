// The deployer with its routes in a real redis-server: the keys after a deployment, a deletion
// and each undo, a Redis restart between deployments, and a Redis that is down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "internal/core/deploy.h"
#include "internal/routes/redis_route_store.h"
#include "tests/db/db_testing.h"
#include "tests/support/fake_executor.h"
#include "tests/support/redis_server.h"

namespace tunnelsmith::core {

using frpc::FRPCManager;
using frpc::NewFRPCManager;
using routes::NewRedisRouteStore;
using routes::RedisRouteStore;
using routes::RouteEntry;
using routes::RouteStore;

namespace {

using Keys = std::map<std::string, std::string>;
using testing::Sql;

// Compared as a whole with the last container command, so the text must match what the deployer
// sends character for character. It is expected where box has no stored service left to forward.
const std::string kRemove =
    "systemctl stop frpc && systemctl disable frpc && rm -f /etc/systemd/system/frpc.service";

Keys RouteKeys(const std::string& name, const std::string& domain, int port) {
  return {{"traefik/http/routers/" + name + "/rule", "Host(`" + domain + "`)"},
          {"traefik/http/routers/" + name + "/service", name},
          {"traefik/http/routers/" + name + "/tls/certResolver", "letsencrypt"},
          {"traefik/http/services/" + name + "/loadBalancer/servers/0/url",
           "http://10.0.0.1:" + std::to_string(port)}};
}

// Passes everything to the Redis store and runs `afterAdd` once, right after the first write: a
// stand-in for another process acting between this deployment's route write and its insert.
class HookedRoutes final : public RouteStore {
 public:
  // The base class gets the same backend address as the real store. `inner` is kept by reference
  // and must outlive this object.
  HookedRoutes(RouteStore& inner, std::function<void()> afterAdd)
      : RouteStore("10.0.0.1"), inner_(inner), afterAdd_(std::move(afterAdd)) {}

  base::Status AddService(std::string_view name, std::string_view domain, int64_t port) override {
    base::Status added = inner_.AddService(name, domain, port);
    // std::exchange empties the member before the hook runs, so a second AddService on this object
    // passes straight through. The hook runs even when the write failed, and its own edits to
    // Redis or the database cannot change the status returned here.
    if (afterAdd_) std::exchange(afterAdd_, {})();
    return added;
  }
  // Removals go to the real store unchanged, so what an undo may take out is decided against the
  // keys as the hook left them.
  base::Status RemoveService(std::string_view name) override { return inner_.RemoveService(name); }
  base::Result<bool> RemoveServiceIfBackend(std::string_view name, std::string_view url) override {
    return inner_.RemoveServiceIfBackend(name, url);
  }
  base::Result<std::vector<RouteEntry>> ListEntries() override { return inner_.ListEntries(); }
  base::Result<std::optional<RouteEntry>> ReadEntry(std::string_view name) override {
    return inner_.ReadEntry(name);
  }
  base::Status CheckNewRoute(std::string_view name, std::string_view domain) override {
    return inner_.CheckNewRoute(name, domain);
  }
  base::Status CheckChangeable() override { return inner_.CheckChangeable(); }
  std::string Location() const override { return inner_.Location(); }

 private:
  RouteStore& inner_;
  std::function<void()> afterAdd_;
};

// Joins a Redis server, a database in a temporary folder, a fake container executor and the
// deployer's parts. Each test gets its own set, so ports start at 20000 every time.
class DeployRedisTest : public ::testing::Test {
 protected:
  DeployRedisTest() {
    auto database = db::NewDatabase(dbPath_);
    EXPECT_TRUE(database) << database.error().message();
    database_ = std::move(*database);
    // Ten ports, 20000 to 20009. The tests rely on the lowest free one being handed out first.
    EXPECT_TRUE(database_.InitPortPool(20000, 20009, {}));
    pool_ = NewPortPool(database_);
    frpc_ = NewFRPCManager(executor_, "10.0.0.1", 7000, "s3cret", "");
    routes_ = NewRedisRouteStore({.addr = redis_.Address()}, "10.0.0.1");
  }

  // A deployer over `routes` (the Redis store by default).
  std::unique_ptr<Deployer> NewDeployerOn(RouteStore* routes = nullptr) {
    return NewDeployer(*pool_, *frpc_, routes != nullptr ? *routes : *routes_, database_);
  }
  // Folds success and failure into one string, so a single comparison covers both: "deployed on
  // 20000", or the error message. The domain follows from the name, web giving web.example.com.
  std::string Deploy(Deployer& d, const std::string& name, int64_t localPort = 8080) {
    auto deployed = d.Deploy({name, "box", name + ".example.com", localPort});
    return deployed ? "deployed on " + std::to_string(deployed->RemotePort)
                    : deployed.error().message();
  }
  // One row per port that is not free, written as "20000|web".
  std::vector<std::string> Held() {
    return Sql(dbPath_,
               "SELECT port, service_name FROM ports WHERE status != 'free' ORDER BY port");
  }
  std::vector<std::string> Stored() {
    return Sql(dbPath_, "SELECT name, remote_port FROM services ORDER BY id");
  }
  // The trigger aborts the insert with the given message. The insert comes after the port, frpc
  // and the routes, so a refused one leaves all three to be undone.
  void RefuseInserts() {
    Sql(dbPath_,
        "CREATE TRIGGER refuse BEFORE INSERT ON services "
        "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  }

  // Order matters: `dbPath_` is computed from `dir_`, and the constructor asks `redis_` for its
  // address. Destruction runs in reverse, so the pool, the frpc manager and the routes go before
  // the database and the server.
  testing::Capture capture_;
  testing::TempDir dir_;
  testing::RedisServer redis_;
  std::string dbPath_ = dir_.File("tunnelsmith.db");
  std::shared_ptr<testing::FakeExecutor> executor_ = std::make_shared<testing::FakeExecutor>();
  db::Database database_;
  std::unique_ptr<PortPool> pool_;
  std::unique_ptr<FRPCManager> frpc_;
  std::unique_ptr<RedisRouteStore> routes_;
};

TEST_F(DeployRedisTest, DeploymentsWriteTheirKeysAndDeletionsTakeThemOut) {
  auto deployer = NewDeployerOn();
  ASSERT_EQ(Deploy(*deployer, "web"), "deployed on 20000");
  ASSERT_EQ(Deploy(*deployer, "api"), "deployed on 20001");
  Keys both = RouteKeys("web", "web.example.com", 20000);
  both.merge(RouteKeys("api", "api.example.com", 20001));
  EXPECT_EQ(redis_.Keys(), both);
  EXPECT_THAT(
      testing::StripLogTimes(capture_.Log()),
      ::testing::HasSubstr("Updating Traefik configuration\nTraefik configuration updated\n"));

  // A hijack of a name or domain that Redis already routes is refused before anything happens.
  redis_.Set("traefik/http/routers/shop/rule", "Host(`shop.example.com`)");
  // The rule key alone is enough for the name to count as taken; the router has no service key
  // here.
  EXPECT_EQ(Deploy(*deployer, "shop"),
            "validation failed: Traefik router shop already exists in Redis at " +
                redis_.Address() + " (db 0, root key traefik)");
  // Taken out again so that the comparison of the whole key set below sees the keys of api alone.
  redis_.Del("traefik/http/routers/shop/rule");

  ASSERT_TRUE(deployer->Delete("web"));
  EXPECT_EQ(redis_.Keys(), RouteKeys("api", "api.example.com", 20001));
  EXPECT_THAT(Held(), ::testing::ElementsAre("20001|api"));
}

TEST_F(DeployRedisTest, ARedisRestartBetweenTwoDeploymentsIsNoFailure) {
  auto deployer = NewDeployerOn();
  ASSERT_EQ(Deploy(*deployer, "web"), "deployed on 20000");
  // `routes_` was created before the restart and is used again after it, so a connection lost in
  // between must not surface as an error. The final comparison also needs the keys of web to
  // survive the restart.
  redis_.Stop();
  redis_.Start();
  ASSERT_EQ(Deploy(*deployer, "api"), "deployed on 20001");
  Keys both = RouteKeys("web", "web.example.com", 20000);
  both.merge(RouteKeys("api", "api.example.com", 20001));
  EXPECT_EQ(redis_.Keys(), both);
}

TEST_F(DeployRedisTest, ARedisThatIsDownFailsTheDeploymentAtTheTraefikStepAndIsUndone) {
  auto deployer = NewDeployerOn();
  ASSERT_EQ(Deploy(*deployer, "web"), "deployed on 20000");
  redis_.Stop();
  const std::string down = "Redis at " + redis_.Address() + ": connect: connection refused";
  // The error names the Traefik update and not validation: an unreachable Redis does not stop the
  // deployment at the check for taken names, so a port and frpc are already in use and have to be
  // put back.
  EXPECT_EQ(Deploy(*deployer, "api"), "failed to update Traefik config: " + down);
  // Provisioned, then put back to forwarding web only; its port is free again.
  EXPECT_THAT(executor_->commands().back(), ::testing::HasSubstr("systemctl restart frpc"));
  EXPECT_THAT(Held(), ::testing::ElementsAre("20000|web"));
  EXPECT_THAT(Stored(), ::testing::ElementsAre("web|20000"));

  // A deletion stops before it touches anything: the route would outlive the port.
  EXPECT_EQ(deployer->Delete("web").error().message(), "failed to remove Traefik config: " + down);
  EXPECT_THAT(Held(), ::testing::ElementsAre("20000|web"));
  EXPECT_THAT(Stored(), ::testing::ElementsAre("web|20000"));

  redis_.Start();
  // Neither the failed deployment nor the failed deletion left a trace in the keys.
  EXPECT_EQ(redis_.Keys(), RouteKeys("web", "web.example.com", 20000));
  ASSERT_TRUE(deployer->Delete("web"));
  EXPECT_EQ(redis_.Keys(), Keys{});
  // With web gone the container has nothing to forward, so its unit is removed instead of being
  // written again.
  EXPECT_EQ(executor_->commands().back(), kRemove);
}

TEST_F(DeployRedisTest, AFailedInsertRemovesOnlyKeysThatStillHoldItsBackend) {
  const Keys unrelated = RouteKeys("other", "other.example.com", 20009);
  for (const auto& [key, value] : unrelated) redis_.Set(key, value);
  // The one key whose value tells whose backend the route points to. This deployment writes port
  // 20000 there, so 20007 marks the route as another's.
  const std::string url = "traefik/http/services/web/loadBalancer/servers/0/url";
  const struct {
    std::string name;
    std::function<void()> meanwhile;  // between the route write and the insert
    std::string error;
    // Keys expected after the undo, not counting the unrelated service, which is added to each
    // expectation below.
    Keys left;
  } cases[] = {
      {"its own keys", [] {}, "failed to save service to database: disk on fire", {}},
      // A deployment of the same name in another process wrote its backend over this one's.
      {"another deployment's backend", [&] { redis_.Set(url, "http://10.0.0.1:20007"); },
       "failed to save service to database: disk on fire",
       [&] {
         // Only the url differs from what this deployment wrote; its router keys stay, since the
         // backend is no longer its own.
         Keys k = RouteKeys("web", "web.example.com", 20000);
         k[url] = "http://10.0.0.1:20007";
         return k;
       }()},
      // Another process stored the name first: its routes are written back from its record.
      {"a stored winner",
       [&] {
         // The trigger has to go first, or it would refuse this insert too. The deployment's own
         // insert then fails on the unique name, which is why this case expects another error.
         Sql(dbPath_, "DROP TRIGGER refuse");
         Sql(dbPath_,
             "INSERT INTO services (name, container_name, domain, local_port, remote_port, "
             "status, created_at, updated_at) VALUES ('web', 'elsewhere', 'win.example.com', 80, "
             "20005, 'active', '2025-01-01 00:00:00.000000000+00:00', '2025-01-01 "
             "00:00:00.000000000+00:00')");
       },
       "failed to save service to database: UNIQUE constraint failed: services.name",
       RouteKeys("web", "win.example.com", 20005)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew in each round, because the rounds before have dropped it.
    RefuseInserts();
    // Declared before the deployer that uses it, so it is destroyed after it.
    HookedRoutes hooked(*routes_, c.meanwhile);
    auto deployer = NewDeployerOn(&hooked);
    EXPECT_EQ(Deploy(*deployer, "web"), c.error);
    Keys want = c.left;
    want.insert(unrelated.begin(), unrelated.end());
    EXPECT_EQ(redis_.Keys(), want);
    // No case stores a service in box, as the winner lives in another container, so the undo
    // removes the unit each time.
    EXPECT_EQ(executor_->commands().back(), kRemove);
    // Clean slate for the next case.
    Sql(dbPath_, "DROP TRIGGER IF EXISTS refuse");
    Sql(dbPath_, "DELETE FROM services");
    // Unconditional, unlike the undo, so it also clears keys that now hold another backend.
    ASSERT_TRUE(routes_->RemoveService("web"));
  }
  // The port was given back in each round. The winner's record was inserted without touching the
  // ports table, so it holds none.
  EXPECT_THAT(Held(), ::testing::IsEmpty());
}

// A change whose last step fails is undone as a whole: the old rule is back in Redis, frpc is
// written again from the stored services, and the record stays as it was.
TEST_F(DeployRedisTest, AChangeThatFailsAtTheRecordIsUndoneAsAWhole) {
  auto deployer = NewDeployerOn();
  ASSERT_EQ(Deploy(*deployer, "web"), "deployed on 20000");
  // Fires on updates alone, so the deployment above went through and just the last step of the
  // change fails.
  Sql(dbPath_,
      "CREATE TRIGGER refuse BEFORE UPDATE ON services "
      "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  // Commands from this index on belong to the change and its undo.
  const std::vector<std::string> deployed = executor_->commands();
  auto changed =
      deployer->Change({.ServiceName = "web", .Domain = "new.example.com", .LocalPort = 9090});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "failed to save service to database: disk on fire");
  EXPECT_EQ(redis_.Keys(), RouteKeys("web", "web.example.com", 20000));
  EXPECT_THAT(Stored(), ::testing::ElementsAre("web|20000"));
  EXPECT_EQ(Sql(dbPath_, "SELECT domain, local_port FROM services"),
            std::vector<std::string>{"web.example.com|8080"});
  // Forwarded for the new port, then put back as the deployment left it.
  const std::vector<std::string> after = executor_->commands();
  ASSERT_GT(after.size(), deployed.size());
  EXPECT_NE(after[deployed.size()], deployed.back());
  EXPECT_EQ(after.back(), deployed.back());

  Sql(dbPath_, "DROP TRIGGER refuse");
  changed = deployer->Change({.ServiceName = "web", .Domain = "new.example.com"});
  ASSERT_TRUE(changed) << changed.error().message();
  // The port stays 20000; a new domain changes the rule key and leaves the backend as it was.
  EXPECT_EQ(redis_.Keys(), RouteKeys("web", "new.example.com", 20000));
  // The domain is also kept with the port, so a change has to update that row as well as the
  // service record.
  EXPECT_EQ(Sql(dbPath_, "SELECT domain FROM ports WHERE port = 20000"),
            std::vector<std::string>{"new.example.com"});
  EXPECT_EQ(deployer->Change({.ServiceName = "nope", .LocalPort = 1}).error().message(),
            "service not found: record not found");
}

}  // namespace
}  // namespace tunnelsmith::core
