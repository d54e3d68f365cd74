#include "internal/web/bearer.h"

#include <gtest/gtest.h>

#include <string>

namespace tunnelsmith::web {
namespace {

TEST(BearerTest, MatchesOnlyTheWholeTokenAfterTheScheme) {
  struct Case {
    std::string authorization;
    std::string token;
    bool want;
  } cases[] = {
      {"Bearer s3cret", "s3cret", true},
      {"bearer s3cret", "s3cret", true},
      {"BEARER    s3cret", "s3cret", true},
      {"Bearer s3cre", "s3cret", false},
      {"Bearer s3cretx", "s3cret", false},
      {"Bearer S3CRET", "s3cret", false},
      {"Bearer s3cret ", "s3cret", false},
      {"Bearer", "s3cret", false},
      {"Bearer ", "s3cret", false},
      {"s3cret", "s3cret", false},
      {"Basic s3cret", "s3cret", false},
      {"Bearers3cret", "s3cret", false},
      {"Bearer\ts3cret", "s3cret", false},
      {"", "s3cret", false},
      // No token configured matches nothing, not even an empty one.
      {"Bearer ", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BearerTokenMatches(c.authorization, c.token), c.want)
        << "[" << c.authorization << "] against [" << c.token << "]";
  }
}

}  // namespace
}  // namespace tunnelsmith::web
