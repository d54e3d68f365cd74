// The error page in headless Chromium, served by a running `serve` with traefik.error_page_url
// set, as Traefik's "errors" middleware asks for it: for a service whose container is down and
// one whose application is down, at desktop and phone width.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <tuple>

#include "internal/base/time.h"
#include "internal/db/database.h"
#include "internal/db/health_history.h"
#include "tests/db/db_testing.h"
#include "tests/support/browser.h"
#include "tests/support/child.h"
#include "tests/support/hermetic.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

class ErrorPageBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveChromium()) GTEST_SKIP() << "chromium is not installed";
    auto database = db::NewDatabase(db_path_);
    ASSERT_TRUE(database);
    database_ = std::move(*database);
    ASSERT_TRUE(database_.MigrateChecks());
  }

  // A stored service whose latest check found `state`, after it last ran 10 minutes ago.
  void AddService(const std::string& name, int port, const std::string& state) {
    db::Service s{.Name = name, .ContainerName = "box-" + name, .Domain = name + ".example.com",
                  .LocalPort = 8080, .RemotePort = port, .Status = "active"};
    ASSERT_TRUE(database_.DB->Create(s));
    const base::Time now = base::Time::Now();
    const base::Time before = base::Time::FromUnix(now.UnixSeconds() - 600, 0, 0);
    db::Check ran{.ServiceID = s.ID, .CheckedAt = before, .State = "running",
                  .Detail = "HTTP/1.1 200 OK in 3 ms"};
    db::Check down{.ServiceID = s.ID, .CheckedAt = now, .State = state,
                   .Detail = "secret detail 10.9.8.7:" + std::to_string(port)};
    const std::vector<db::Check> checks = {ran, down};
    ASSERT_TRUE(database_.DB->Transaction(
        [&](db::Tx& tx) { return db::AppendChecks(tx.connection(), checks); }));
    ASSERT_TRUE(database_.DB->Update<db::Service>({"id = ?", {s.ID}},
                                                  {{"f_rpc_status", state}, {"last_check", now}}));
  }

  void Serve() {
    const std::string traefik = dir_.Write("dynamic.yml", "");
    const std::string config = dir_.Write(
        "tunnelsmith.yaml",
        "database:\n  path: " + db_path_ + "\nserver:\n  host: 127.0.0.1\n  port: " +
            std::to_string(port_) + "\nhealth:\n  interval: 0\ntraefik:\n  config_path: " +
            traefik + "\n  host_ip: 127.0.0.1\n  error_page_url: http://127.0.0.1:" +
            std::to_string(port_) + "\n");
    serve_ = std::make_unique<testing::Child>(
        testing::TunnelsmithArgv({"--config", config, "serve"}), testing::WithoutIncus());
    testing::WaitForListening(port_);
  }

  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/error-page/" + name + "?status=502";
  }

  testing::TempDir dir_;
  testing::Capture quiet_;
  std::string db_path_ = dir_.File("tunnelsmith.db");
  uint16_t port_ = testing::FreePort();
  db::Database database_;
  std::unique_ptr<testing::Child> serve_;
};

TEST_F(ErrorPageBrowserTest, NamesTheBrokenPieceAndWhenItLastWorked) {
  AddService("shop", 20001, "container_down");
  AddService("blog", 20002, "app_down");
  Serve();
  const struct {
    std::string name, piece, port;
  } cases[] = {{"shop", "出问题的环节：容器", "20001"}, {"blog", "出问题的环节：应用", "20002"}};
  const char* folder = std::getenv("TUNNELSMITH_SCREENSHOT_DIR");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProcessResult dom = testing::DumpDom(Url(c.name), 1000);
    ASSERT_EQ(dom.status, 0) << dom.err;
    EXPECT_NE(dom.out.find(c.piece), std::string::npos) << dom.out;
    EXPECT_NE(dom.out.find(c.name + " 现在无法访问（HTTP 502）"), std::string::npos);
    EXPECT_EQ(dom.out.find("尚无正常运行的记录"), std::string::npos);
    // Nothing of the probe's detail, the container or the ports.
    for (const std::string& secret : {std::string("10.9.8.7"), "box-" + c.name, c.port}) {
      EXPECT_EQ(dom.out.find(secret), std::string::npos) << secret;
    }
    const std::string shots = folder != nullptr ? folder : dir_.File("");
    for (auto [size, width, height] : {std::tuple{"desktop", 1280, 900}, {"phone", 390, 844}}) {
      const std::string png = shots + "/error-page-" + c.name + "-" + size + ".png";
      testing::ProcessResult shot = testing::Screenshot(Url(c.name), png, width, height);
      ASSERT_EQ(shot.status, 0) << shot.err;
      EXPECT_GT(std::filesystem::file_size(png), 10000u);
    }
  }
  // A name that is not stored gets the page of a service never checked.
  testing::HttpReply other = testing::Fetch(port_, testing::Get("/error-page/nope?status=504"));
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.Header("Cache-Control"), "no-store");
  EXPECT_NE(other.body.find("出问题的环节：未知"), std::string::npos);
  EXPECT_NE(other.body.find("HTTP 504"), std::string::npos);
}

}  // namespace
}  // namespace tunnelsmith
