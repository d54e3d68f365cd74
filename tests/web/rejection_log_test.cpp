#include "internal/web/rejection_log.h"

#include <gtest/gtest.h>

#include <string>

namespace tunnelsmith::web {
namespace {

using std::chrono::seconds;

// Repeats within a window are dropped silently, texts beyond the quota are counted, and the next
// window starts afresh with the count of the last one.
TEST(RejectionLogTest, OneEntryPerTextAndAQuotaPerWindow) {
  RejectionLog log(seconds(60), 2);
  const RejectionLog::Clock::time_point t0{};
  const auto admit = [&](const std::string& message, int at) {
    const RejectionLog::Decision d = log.Admit(message, t0 + seconds(at));
    return std::to_string(d.write) + "/" + std::to_string(d.suppressed);
  };
  EXPECT_EQ(admit("a", 0), "1/0");
  EXPECT_EQ(admit("a", 1), "0/0");
  EXPECT_EQ(admit("b", 2), "1/0");
  EXPECT_EQ(admit("c", 3), "0/0");
  EXPECT_EQ(admit("d", 59), "0/0");
  EXPECT_EQ(admit("a", 60), "1/2");  // a new window: "c" and "d" were left out
  EXPECT_EQ(admit("a", 61), "0/0");
  EXPECT_EQ(admit("c", 200), "1/0");
}

}  // namespace
}  // namespace tunnelsmith::web
