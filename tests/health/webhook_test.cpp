// Webhook delivery against a stand-in receiver: the body, retries of what may pass, no retry of
// a refusal, and a log line when it is given up.
#include "internal/health/webhook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "tests/db/db_testing.h"
#include "tests/support/stand_in_server.h"

namespace tunnelsmith::health {
namespace {

using testing::StandInServer;

Transition Change() {
  return {.serviceID = 7,
          .name = "shop",
          .oldState = "running",
          .newState = "app_down",
          .detail = "no HTTP status line within 5 s <&>",
          .time = base::Time::FromCivil(2025, 3, 4, 5, 6, 7, 0, 3600)};
}

TEST(WebhookTest, BodyHoldsTheChangeWithAnRfc3339Time) {
  EXPECT_EQ(WebhookBody(Change()),
            "{\"service\":\"shop\",\"old_state\":\"running\",\"new_state\":\"app_down\","
            "\"detail\":\"no HTTP status line within 5 s \\u003c\\u0026\\u003e\","
            "\"time\":\"2025-03-04T05:06:07+01:00\"}");
}

TEST(WebhookTest, RetriesWhatMayPassAndGivesUpOnRefusals) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // answers in turn; the last one repeats
    size_t posts;
    std::string logged;
  };
  const Case cases[] = {
      {"accepted at once", {204}, 1, ""},
      {"two failures, then accepted", {500, 503, 200}, 3, ""},
      {"always failing: three retries",
       {502},
       4,
       "Webhook for shop (running → app_down) failed: HTTP 502\n"},
      {"refused: no retry", {400}, 1, "Webhook for shop (running → app_down) failed: HTTP 400\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Capture capture;
    std::atomic<size_t> answered{0};
    auto receiver = StandInServer::Http([&](const StandInServer::Request&) {
      const size_t i = std::min(answered++, c.statuses.size() - 1);
      return StandInServer::Reply{.status = c.statuses[i]};
    });
    {
      Webhook webhook("http://127.0.0.1:" + std::to_string(receiver->port()) + "/hook",
                      std::chrono::seconds(5), std::chrono::milliseconds(1));
      webhook.Notify(Change());
      webhook.Flush();
    }
    const auto requests = receiver->requests();
    EXPECT_EQ(requests.size(), c.posts);
    for (const auto& r : requests) EXPECT_EQ(r.body, WebhookBody(Change()));
    EXPECT_EQ(capture.Log(), c.logged);
  }
}

TEST(WebhookTest, AReceiverThatIsNotThereIsLoggedAndNothingWaits) {
  testing::Capture capture;
  {
    Webhook webhook("http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/",
                    std::chrono::seconds(1), std::chrono::milliseconds(1));
    webhook.Notify(Change());
    webhook.Flush();
  }
  EXPECT_THAT(capture.Log(),
              ::testing::StartsWith("Webhook for shop (running → app_down) failed: "));
}

}  // namespace
}  // namespace tunnelsmith::health
