// The error page's text: the piece each health state blames, the times, and nothing of the
// service that a visitor must not learn.
#include "internal/web/error_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tunnelsmith::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ErrorPageTest, NamesThePieceTheLatestHealthResultBlames) {
  const struct {
    std::string state;
    std::string piece;
  } cases[] = {
      {"container_down", "容器"}, {"frpc_stopped", "隧道"}, {"tunnel_down", "隧道"},
      {"app_down", "应用"},       {"route_missing", "路由"}, {"running", "未知"},
      {"", "未知"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    const std::string page = ErrorPageHtml({.Service = "shop", .Status = 503, .State = c.state});
    EXPECT_THAT(page, HasSubstr("出问题的环节：" + c.piece));
    EXPECT_THAT(page, HasSubstr("HTTP 503"));
  }
}

TEST(ErrorPageTest, ShowsTheTimesInUtcAndEscapesTheName) {
  const std::string page = ErrorPageHtml(
      {.Service = "<script>x</script>",
       .State = "app_down",
       .CheckedAt = base::Time::FromUnix(1766177703, 0, 3600),
       .LastWorking = base::Time::FromUnix(1766177103, 500000000, 3600)});
  EXPECT_THAT(page, HasSubstr(R"(<dd id="last-check">2025-12-19 20:55:03 UTC</dd>)"));
  EXPECT_THAT(page, HasSubstr(R"(<dd id="last-working">2025-12-19 20:45:03 UTC</dd>)"));
  EXPECT_THAT(page, HasSubstr("&lt;script&gt;x&lt;/script&gt;"));
  EXPECT_THAT(page, Not(HasSubstr("<script>")));
  EXPECT_THAT(ErrorPageHtml({.Service = "shop"}), HasSubstr("尚无正常运行的记录"));
}

}  // namespace
}  // namespace tunnelsmith::web
