// The landing page in headless Chromium against a running `serve`: the figures and the service
// list come from the API after the scripts ran, and values from the store never become markup.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "internal/base/time.h"
#include "internal/db/database.h"
#include "tests/db/db_testing.h"
#include "tests/support/browser.h"
#include "tests/support/child.h"
#include "tests/support/http_client.h"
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

  // Starts serve on the database as the test left it.
  void Serve() {
    const std::string config =
        dir_.Write("tunnelsmith.yaml",
                   "database:\n  path: " + db_path_ +
                       "\nserver:\n  host: 127.0.0.1\n  port: " + std::to_string(port_) + "\n");
    serve_ =
        std::make_unique<testing::Child>(testing::TunnelsmithArgv({"--config", config, "serve"}));
    testing::WaitForListening(port_);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  std::string Dom() {
    testing::ProcessResult r = testing::DumpDom(Url());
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

// Pictures for people to look at, taken when TUNNELSMITH_SCREENSHOT_DIR names a folder.
TEST_F(LandingBrowserTest, Screenshots) {
  const char* folder = std::getenv("TUNNELSMITH_SCREENSHOT_DIR");
  if (folder == nullptr) GTEST_SKIP() << "TUNNELSMITH_SCREENSHOT_DIR is not set";
  ASSERT_TRUE(database_.InitPortPool(20000, 20099, {}));
  AddService("blog", "active", 1);
  AddService("grafana-monitoring", "active", 2);
  Serve();
  for (auto [name, width, height] : {std::tuple{"desktop", 1280, 1000}, {"phone", 390, 1700}}) {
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

}  // namespace
}  // namespace tunnelsmith
