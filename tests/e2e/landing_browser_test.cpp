// The landing page in headless Chromium against a running `serve`: the figures and the service
// list come from the API after the scripts ran, and values from the store never become markup.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <tuple>
#include <vector>

#include "internal/base/time.h"
#include "internal/db/database.h"
#include "internal/db/health_history.h"
#include "tests/db/db_testing.h"
#include "tests/support/browser.h"
#include "tests/support/child.h"
#include "tests/support/counting_proxy.h"
#include "tests/support/hermetic.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/rewriting_proxy.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

class LandingBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveChromium()) GTEST_SKIP() << "chromium is not installed";
    auto database = db::NewDatabase(db_path_);
    ASSERT_TRUE(database);
    database_ = std::move(*database);
  }

  // Starts serve on the database as the test left it; `extra` adds settings. The checker is off:
  // these tests set the health they show themselves.
  void Serve(const std::string& extra = "health:\n  interval: 0\n",
             const std::string& database = "") {
    const std::string config = dir_.Write(
        "tunnelsmith.yaml", "database:\n  path: " + db_path_ + "\n" + database +
                                "server:\n  host: 127.0.0.1\n  port: " + std::to_string(port_) +
                                "\n" + extra);
    // Its start-up check for inconsistencies runs `incus`, left out here as on a host without it.
    serve_ = std::make_unique<testing::Child>(
        testing::TunnelsmithArgv({"--config", config, "serve"}), testing::WithoutIncus());
    testing::WaitForListening(port_);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  std::string Dom(int virtual_ms = 5000) {
    testing::ProcessResult r = testing::DumpDom(Url(), virtual_ms);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  void AddService(const std::string& name, const std::string& status, int minute) {
    db::Service s;
    s.Name = name;
    s.ContainerName = "c";
    s.Domain = "svc" + std::to_string(minute) + ".example.com";
    s.LocalPort = 8080;
    s.RemotePort = 20000 + minute;
    s.Status = status;
    s.CreatedAt = s.UpdatedAt = base::Time::FromCivil(2025, 1, 2, 3, minute, 5);
    ASSERT_TRUE(database_.DB->Create(s));
  }

  // The service's health as the checker leaves it: its state on the record and its history.
  void SetHealth(const std::string& name, const std::string& state,
                 const std::vector<std::tuple<int, std::string, std::string>>& history) {
    ASSERT_TRUE(database_.MigrateChecks());
    auto service = database_.DB->First<db::Service>({.where = {"name = ?", {name}}});
    ASSERT_TRUE(service);
    const base::Time now = base::Time::Now();
    auto ago = [&now](int minutes) {
      return base::Time::FromUnix(now.UnixSeconds() - minutes * 60, 0, now.OffsetSeconds());
    };
    int latest = 1 << 30;
    std::vector<db::Check> checks;
    for (const auto& [minutes, checked, detail] : history) {
      checks.push_back({.ServiceID = service->ID,
                        .CheckedAt = ago(minutes),
                        .State = checked,
                        .Detail = detail});
      latest = std::min(latest, minutes);
    }
    std::ranges::sort(checks, {}, [](const db::Check& c) { return c.CheckedAt.UnixSeconds(); });
    ASSERT_TRUE(database_.DB->Transaction(
        [&](db::Tx& tx) { return db::AppendChecks(tx.connection(), checks); }));
    ASSERT_TRUE(database_.DB->Update<db::Service>(
        {"id = ?", {service->ID}}, {{"f_rpc_status", state}, {"last_check", ago(latest)}}));
  }

  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  testing::TempDir dir_;
  testing::Capture quiet_;  // this process's statement trace
  std::string db_path_ = dir_.File("tunnelsmith.db");
  uint16_t port_ = testing::FreePort();
  db::Database database_;
  std::unique_ptr<testing::Child> serve_;
};

TEST_F(LandingBrowserTest, FiguresAndServicesComeFromTheApiAsText) {
  ASSERT_TRUE(database_.InitPortPool(20000, 20999, {"20999"}));
  ASSERT_TRUE(database_.DB->Update<db::Port>({"port < ?", {int64_t{20003}}}, {{"status", "used"}}));
  AddService("api", "active", 1);
  AddService("<img src=x onerror=\"document.title='owned'\"><b>blog</b>", "active", 2);
  AddService("grafana", "stopped", 3);
  Serve();

  const std::string dom = Dom();
  EXPECT_NE(dom.find("<title>Tunnelsmith</title>"), std::string::npos);
  EXPECT_NE(dom.find("id=\"total-ports\">1000<"), std::string::npos);
  EXPECT_NE(dom.find("id=\"free-ports\">996<"), std::string::npos);
  EXPECT_NE(dom.find("id=\"used-ports\">3<"), std::string::npos);
  EXPECT_NE(dom.find("id=\"services-count\">3<"), std::string::npos);

  // One row per service, newest first, each with its name, domain and status badge.
  EXPECT_EQ(Count(dom, "class=\"service-item\""), 3);
  const size_t grafana = dom.find("<span class=\"service-name\">grafana</span>");
  const size_t blog = dom.find(
      "<span class=\"service-name\">&lt;img src=x onerror=\"document.title='owned'\"&gt;"
      "&lt;b&gt;blog&lt;/b&gt;</span>");
  const size_t api = dom.find("<span class=\"service-name\">api</span>");
  ASSERT_NE(grafana, std::string::npos) << dom;
  ASSERT_NE(blog, std::string::npos) << dom;
  ASSERT_NE(api, std::string::npos) << dom;
  EXPECT_LT(grafana, blog);
  EXPECT_LT(blog, api);
  EXPECT_NE(dom.find("svc2.example.com"), std::string::npos);
  EXPECT_NE(dom.find("<span class=\"service-status status-active\">stopped</span>"),
            std::string::npos);
  // The name stayed text: no element was made from it and its handler never ran.
  EXPECT_EQ(dom.find("<img"), std::string::npos);
  EXPECT_EQ(dom.find("owned</title>"), std::string::npos);
}

// Each service's health: a badge with the state's label and the detail as tooltip, when it was
// last checked, and 48 half-hour slots of the last day coloured by the worst state in each.
TEST_F(LandingBrowserTest, HealthBadgesLastCheckAndUptimeBar) {
  AddService("api", "active", 1);
  AddService("blog", "active", 2);
  AddService("grafana", "active", 3);
  SetHealth("api", "running",
            {{315, "running", "HTTP/1.1 200 OK in 2 ms"},
             {310, "tunnel_down", "connection to 10.0.0.1:20001 refused"},
             {3, "running", "HTTP/1.1 200 OK in 3 ms"}});
  SetHealth("grafana", "cert_expiring",
            {{100, "cert_expiring", "the certificate expires on 2031-01-02 (in 5 days)"}});
  Serve("health:\n  interval: 0\n");

  const std::string dom = Dom();
  EXPECT_NE(dom.find("<span class=\"health-badge health-running\" title=\"HTTP/1.1 200 OK in 3 "
                     "ms\">运行中</span>"),
            std::string::npos)
      << dom;
  EXPECT_NE(dom.find("<span class=\"health-badge health-cert_expiring\" title=\"the certificate "
                     "expires on 2031-01-02 (in 5 days)\">证书即将过期</span>"),
            std::string::npos);
  EXPECT_NE(dom.find("<span class=\"health-badge health-unknown\" title=\"\">未检查</span>"),
            std::string::npos);
  EXPECT_NE(dom.find("<span class=\"last-check\">上次检查：3 分钟前</span>"), std::string::npos);
  EXPECT_NE(dom.find("<span class=\"last-check\">上次检查：100 分钟前</span>"), std::string::npos);
  EXPECT_NE(dom.find("<span class=\"last-check\">尚未检查</span>"), std::string::npos);
  // Three bars of 48 slots: the slot with a refusal shows it although it also ran; grey where
  // nothing was checked.
  EXPECT_EQ(Count(dom, "class=\"slot"), 3 * 48);
  EXPECT_EQ(Count(dom, "class=\"slot slot-tunnel_down\""), 1);
  EXPECT_EQ(Count(dom, "class=\"slot slot-running\""), 1);
  EXPECT_EQ(Count(dom, "class=\"slot slot-cert_expiring\""), 1);
  EXPECT_EQ(Count(dom, "class=\"slot\""), 3 * 48 - 3);
  // The status badge of the record stays as it was.
  EXPECT_EQ(Count(dom, "<span class=\"service-status status-active\">active</span>"), 3);
}

// The page asks again every 30 s: through a proxy that counts the requests, 65 s of the page's
// time bring the first load and two refreshes.
TEST_F(LandingBrowserTest, PageRefreshesEvery30Seconds) {
  AddService("api", "active", 1);
  Serve("health:\n  interval: 0\n");
  testing::CountingProxy proxy(port_, "GET /api/services HTTP/1.1");
  testing::ProcessResult r =
      testing::DumpDom("http://127.0.0.1:" + std::to_string(proxy.port()) + "/", 65000);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(proxy.count(), 3);
}

// At 10,000 services a view is still a handful of requests, and every row shows its own
// history (one result 100 minutes ago each): the page asks for all histories at once. The
// results sit in the older table, which serve converts first.
TEST_F(LandingBrowserTest, TenThousandServicesEachShowTheirHistoryInAFewRequests) {
  constexpr int kServices = 10000;
  const base::Time now = base::Time::Now();
  const std::string ago =
      base::Time::FromUnix(now.UnixSeconds() - 100 * 60, 0, now.OffsetSeconds()).StoredText();
  testing::Sql(db_path_,
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(kServices) +
                   ") INSERT INTO services (name, container_name, domain, local_port, "
                   "remote_port, status, f_rpc_status, last_check, created_at, updated_at) "
                   "SELECT 'svc' || i, 'c', 'svc' || i || '.example.com', 8080, 20000 + i, "
                   "'active', 'running', '" +
                   ago +
                   "', '2025-01-02 03:04:05', "
                   "'2025-01-02 03:04:05' FROM n;"
                   "CREATE TABLE `checks` (`id` integer PRIMARY KEY AUTOINCREMENT,`service_id` "
                   "integer NOT NULL,`checked_at` datetime NOT NULL,`state` text NOT NULL,"
                   "`detail` text,`latency_ms` integer);"
                   "INSERT INTO checks (service_id, checked_at, state, detail) SELECT id, '" +
                   ago + "', 'running', 'ok ' || name FROM services;");
  // Quiet: the start-up check's statements name every port, more than the pipe holds.
  Serve("health:\n  interval: 0\n", "  trace: false\n");
  testing::CountingProxy proxy(port_, "GET /");
  testing::ProcessResult r =
      testing::DumpDom("http://127.0.0.1:" + std::to_string(proxy.port()) + "/", 20000);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(r.out, "<div class=\"service-item\">"), kServices);
  EXPECT_EQ(Count(r.out, "class=\"slot slot-running\""), kServices);
  EXPECT_NE(r.out.find("title=\"ok svc9999\">运行中</span>"), std::string::npos);
  EXPECT_LE(proxy.count(), 5);
}

// Pictures for people to look at, taken when TUNNELSMITH_SCREENSHOT_DIR names a folder.
TEST_F(LandingBrowserTest, Screenshots) {
  const char* folder = std::getenv("TUNNELSMITH_SCREENSHOT_DIR");
  if (folder == nullptr) GTEST_SKIP() << "TUNNELSMITH_SCREENSHOT_DIR is not set";
  ASSERT_TRUE(database_.InitPortPool(20000, 20099, {}));
  AddService("blog", "active", 1);
  AddService("grafana-monitoring", "active", 2);
  AddService("shop", "active", 3);
  AddService("wiki", "active", 4);
  std::vector<std::tuple<int, std::string, std::string>> steady, flapping;
  for (int minutes = 1430; minutes > 0; minutes -= 20) {
    steady.emplace_back(minutes, "running", "HTTP/1.1 200 OK in 3 ms");
    flapping.emplace_back(minutes, minutes % 300 < 40 ? "app_down" : "running",
                          "no HTTP status line within 5 s");
  }
  SetHealth("blog", "running", steady);
  SetHealth("grafana-monitoring", "app_down", flapping);
  SetHealth("shop", "route_missing", {{2, "route_missing", "router shop is missing"}});
  Serve("health:\n  interval: 0\n");
  for (auto [name, width, height] : {std::tuple{"desktop", 1280, 1400}, {"phone", 390, 2300}}) {
    const std::string png = std::string(folder) + "/landing-" + name + ".png";
    testing::ProcessResult shot = testing::Screenshot(Url(), png, width, height);
    ASSERT_EQ(shot.status, 0) << shot.err;
    EXPECT_GT(std::filesystem::file_size(png), 10000u);
  }
}

TEST_F(LandingBrowserTest, EmptyStoreSaysSo) {
  Serve();
  const std::string dom = Dom();
  EXPECT_NE(dom.find("id=\"total-ports\">0<"), std::string::npos);
  EXPECT_NE(dom.find("id=\"services-count\">0<"), std::string::npos);
  EXPECT_NE(dom.find("<p class=\"empty\">暂无运行中的服务</p>"), std::string::npos) << dom;
}

TEST_F(LandingBrowserTest, FailedRequestsLeaveThePlaceholders) {
  Serve();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_path_.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE services", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  const std::string dom = Dom();
  for (const char* id : {"total-ports", "free-ports", "used-ports", "services-count"}) {
    EXPECT_NE(dom.find(std::string("id=\"") + id + "\">-<"), std::string::npos) << id;
  }
  EXPECT_NE(dom.find("<div id=\"services\"></div>"), std::string::npos) << dom;
}

// With the reads closed and no token, the refusals are not an empty store: the figures keep their
// placeholders, no service is listed or called missing, and the page asks for a read token.
TEST_F(LandingBrowserTest, ClosedReadsWithoutATokenAskForOne) {
  ASSERT_TRUE(database_.InitPortPool(20000, 20009, {}));
  AddService("api", "active", 1);
  Serve("  protect_reads: true\nhealth:\n  interval: 0\n");
  const std::string dom = Dom();
  for (const char* id : {"total-ports", "free-ports", "used-ports", "services-count"}) {
    EXPECT_NE(dom.find(std::string("id=\"") + id + "\">-<"), std::string::npos) << id;
  }
  EXPECT_NE(dom.find("<div id=\"services\"></div>"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<p class=\"empty\">"), std::string::npos);
  EXPECT_NE(dom.find("<p class=\"sign-in-text\">需要登录：此服务器的状态数据需要具有 read "
                     "权限的访问令牌。</p>"),
            std::string::npos)
      << dom;
  EXPECT_NE(dom.find("<input type=\"password\" name=\"token\""), std::string::npos);
}

// With a token already entered in the tab (put there by a proxy that adds one line to the page),
// the page sends it: a read token fills the figures and the list and says it is signed in, a
// token the server does not know and one without the scope read each get their own request for
// another.
TEST_F(LandingBrowserTest, ClosedReadsWithATokenOfTheTab) {
  ASSERT_TRUE(database_.InitPortPool(20000, 20009, {}));
  AddService("api", "active", 1);
  const std::string tokens = dir_.Write("tokens.yaml", "database:\n  path: " + db_path_ + "\n");
  testing::ProcessResult created =
      testing::RunTunnelsmith({"--config", tokens, "token", "create", "ci", "--scope", "deploy"});
  ASSERT_EQ(created.status, 0) << created.err;
  std::smatch deployOnly;
  ASSERT_TRUE(std::regex_search(created.out, deployOnly, std::regex("tsk_[0-9a-f]{64}")));
  Serve("  token: admin-secret\n  protect_reads: true\nhealth:\n  interval: 0\n");

  const struct {
    std::string token;
    std::vector<std::string> shown;
  } cases[] = {
      {"admin-secret",
       {"id=\"total-ports\">10<", "<span class=\"service-name\">api</span>",
        "<div id=\"sign-in\" data-state=\"in\" class=\"signed-in\">已使用访问令牌登录<button "
        "type=\"button\">退出</button></div>"}},
      {"tsk_" + std::string(64, '0'),
       {"id=\"total-ports\">-<", "<div id=\"services\"></div>",
        "<p class=\"sign-in-text\">令牌无效或已过期，请重新输入。</p>"}},
      {deployOnly.str(),
       {"id=\"total-ports\">-<", "<div id=\"services\"></div>",
        "<p class=\"sign-in-text\">此令牌没有 read 权限，请换一个令牌。</p>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    testing::RewritingProxy proxy(port_, "    let memory = stored();",
                                  "    sessionStorage.setItem(KEY, '" + c.token +
                                      "');\n    let memory = stored();");
    testing::ProcessResult r =
        testing::DumpDom("http://127.0.0.1:" + std::to_string(proxy.port()) + "/");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& shown : c.shown) EXPECT_NE(r.out.find(shown), std::string::npos) << shown;
    EXPECT_EQ(r.out.find("<p class=\"empty\">"), std::string::npos);
  }
}

}  // namespace
}  // namespace tunnelsmith
