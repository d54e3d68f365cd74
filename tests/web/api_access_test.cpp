// The throttle of failed token attempts: free at first, then each answer waits longer, up to a
// cap; a success forgets the failures; addresses are counted apart.
#include "internal/web/api_access.h"

#include <gtest/gtest.h>

namespace tunnelsmith::web {
namespace {

using std::chrono::milliseconds;

TEST(AuthThrottleTest, SlowsDownRepeatedFailuresPerAddress) {
  const milliseconds want[] = {milliseconds(0),    milliseconds(0),    milliseconds(0),
                               milliseconds(0),    milliseconds(0),    milliseconds(250),
                               milliseconds(500),  milliseconds(1000), milliseconds(2000),
                               milliseconds(4000), milliseconds(8000), milliseconds(8000)};
  auto throttle = NewAuthThrottle();
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(ThrottleDelay(static_cast<int>(i) + 1), want[i]) << i;
    EXPECT_EQ(throttle->Failed("192.0.2.1"), want[i]) << i;
  }
  EXPECT_EQ(throttle->Failed("192.0.2.2"), milliseconds(0));
  throttle->Succeeded("192.0.2.1");
  EXPECT_EQ(throttle->Failed("192.0.2.1"), milliseconds(0));
}

}  // namespace
}  // namespace tunnelsmith::web
