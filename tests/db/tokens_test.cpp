// API tokens in the store: what a spec may hold, the limits' tests, durations, and that a store
// without tokens is never given the table by a look-up.
#include "internal/db/tokens.h"

#include <gtest/gtest.h>

#include "internal/base/secret.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith::db {
namespace {

TEST(TokensTest, ChecksSpecsAndLimits) {
  EXPECT_TRUE(ValidateTokenSpec({.Name = "ci-1", .Scopes = {"read", "admin"}}));
  // The scope is misspelt on purpose; the message repeats it and lists the accepted ones.
  EXPECT_EQ(ValidateTokenSpec({.Name = "ci", .Scopes = {"raed"}}).error().message(),
            "unknown scope \"raed\" (want read, deploy, change, delete, check or admin)");
  EXPECT_EQ(ValidateTokenSpec({.Name = "ci", .Scopes = {}}).error().message(),
            "a token needs at least one --scope");
  EXPECT_FALSE(ValidateTokenSpec({.Name = "a b", .Scopes = {"read"}}));
  EXPECT_FALSE(ValidateTokenSpec({.Name = "", .Scopes = {"read"}}));

  struct Case {
    std::string_view pattern, name;
    // An empty pattern matches everything, a star at the end matches by prefix, and a pattern
    // without one must equal the whole name, so box does not cover box2.
    bool matches;
  } names[] = {{"", "anything", true},      {"web-*", "web-a", true}, {"web-*", "shop", false},
               {"edge:*", "edge:c1", true}, {"edge:*", "c1", false},  {"box", "box2", false}};
  for (const Case& c : names) EXPECT_EQ(NameMatches(c.pattern, c.name), c.matches) << c.name;
  // Domains are compared without regard to case, and a leading dot covers names below the domain.
  // A name that merely ends in the same letters, with no dot before them, does not match.
  Case domains[] = {
      {"example.com", "example.com", true},    {"example.com", "A.Example.COM", true},
      {".example.com", "a.example.com", true}, {"example.com", "badexample.com", false},
      {"example.com", "example.org", false},   {"", "x.y", true}};
  for (const Case& c : domains) EXPECT_EQ(DomainMatches(c.pattern, c.name), c.matches) << c.name;
}

// Results are in seconds: 90 * 60 = 5400. Refused are a missing number, zero, a sign, a fraction,
// a missing unit and an unknown one.
TEST(TokensTest, ParsesDurations) {
  EXPECT_EQ(ParseDuration("90m").value(), 5400);
  EXPECT_EQ(ParseDuration("30d").value(), 30 * 86400);
  EXPECT_EQ(ParseDuration("2w").value(), 14 * 86400);
  for (std::string_view bad : {"", "d", "0d", "-1h", "1.5h", "10", "3y"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
  EXPECT_EQ(ParseDuration("10").error().message(),
            "invalid duration \"10\": want a whole number followed by s, m, h, d or w");
}

TEST(TokensTest, StoresOnlyTheHashAndFindsTheTokenBySecret) {
  testing::TempDir dir;
  auto database = NewDatabase(dir.File("t.db"));
  ASSERT_TRUE(database);
  // A look-up and a listing on a store that never held a token leave it without the table.
  EXPECT_FALSE(FindTokenBySecret(*database, "tsk_00", true).value());
  EXPECT_TRUE(ListTokens(*database).value().empty());
  // Must be checked before CreateToken, which adds the table.
  EXPECT_FALSE(database->HasTokensTable());

  auto secret = CreateToken(*database, {.Name = "ci", .Scopes = {"deploy", "read"}});
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(secret->size(), 4u + 64u);
  EXPECT_TRUE(database->HasTokensTable());
  EXPECT_EQ(CreateToken(*database, {.Name = "ci", .Scopes = {"read"}}).error().message(),
            "token ci already exists");

  auto found = FindTokenBySecret(*database, *secret, true);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Name, "ci");
  // The scopes were given as deploy, read and are stored in the fixed order of the error message
  // above, so the text does not depend on the caller's order.
  EXPECT_EQ((*found)->Scopes, "read,deploy");
  // The hash covers the whole secret as handed out, and a look-up needs that exact text: one more
  // character finds nothing.
  EXPECT_EQ((*found)->SecretHash, base::Sha256Hex(*secret).value());
  EXPECT_TRUE(TokenHasScope(**found, "deploy"));
  EXPECT_FALSE(TokenHasScope(**found, "delete"));
  // The look-up above passed true, and the token has a time of last use afterwards.
  EXPECT_TRUE(ListTokens(*database).value().front().LastUsedAt.has_value());
  EXPECT_FALSE(FindTokenBySecret(*database, *secret + "0", false).value());

  EXPECT_TRUE(RevokeToken(*database, "ci"));
  EXPECT_FALSE(FindTokenBySecret(*database, *secret, false).value());
  // Revoking twice is an error, so a mistyped name does not pass for success.
  EXPECT_EQ(RevokeToken(*database, "ci").error().message(), "token ci not found");
}

}  // namespace
}  // namespace tunnelsmith::db
