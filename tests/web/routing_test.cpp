/*
 * Checks how a request target turns into a route or a redirect. The helpers are tested alone
 * first: splitting a target into path and query, cleaning the path, matching it against a pattern
 * and decoding escapes. The fixture tests then send parsed targets through a Mux, where these
 * rules meet. Escapes survive cleaning and are decoded within a segment when matching, so an
 * escaped slash or dot cannot change the path's structure.
 */
#include "internal/web/routing.h"

#include <gtest/gtest.h>

namespace tunnelsmith::web {
namespace {

TEST(CleanPathTest, Table) {
  // A trailing slash survives cleaning, but a final ".." leaves none: "/a/b/../" gives "/a/" while
  // "/a/b/.." gives "/a". Going above the root stops at "/".
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"abc", "/abc"},
      {"/api//services", "/api/services"},
      {"/download/../api/stats", "/api/stats"},
      {"/a/./b/", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/../../etc", "/etc"},
      {"//", "/"},
      {"/..", "/"},
      {"/api/services/", "/api/services/"},
      {"/a/%2e%2e/b", "/a/%2e%2e/b"},  // escaped dots are not dots
      {"/a/...", "/a/..."},
      {"*", "/*"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(ParseTargetTest, FormsAndMalformedTargets) {
  auto t = ParseTarget("GET", "/api/stats?x=1&y");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/api/stats");
  EXPECT_EQ(t->query, "x=1&y");

  t = ParseTarget("GET", "/a?");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->query, "");  // present but empty

  t = ParseTarget("GET", "http://example.com:8080/api/ports?z");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/api/ports");
  EXPECT_EQ(t->query, "z");

  // With no path after the host the result is empty, not "/"; adding the slash is left to the
  // cleaning step.
  t = ParseTarget("GET", "http://example.com");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "");

  t = ParseTarget("CONNECT", "example.com:443");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "");

  EXPECT_EQ(ParseTarget("OPTIONS", "*")->path, "*");
  EXPECT_FALSE(ParseTarget("GET", "api/stats"));
  EXPECT_FALSE(ParseTarget("GET", "/a%zzb"));
  EXPECT_FALSE(ParseTarget("GET", "/a%2"));
  EXPECT_TRUE(ParseTarget("GET", "/a?q=%zz"));  // the query is not ours to judge
}

TEST(PathMatchesTest, ComparesDecodedSegments) {
  EXPECT_TRUE(PathMatches("/api/services", "/api/services"));
  EXPECT_TRUE(PathMatches("/api/%73ervices", "/api/services"));
  // The path is split before decoding, so this is the single segment "api/services" against a
  // pattern of two.
  EXPECT_FALSE(PathMatches("/api%2Fservices", "/api/services"));
  EXPECT_FALSE(PathMatches("/api/services/", "/api/services"));
  EXPECT_FALSE(PathMatches("/api", "/api/services"));
  EXPECT_FALSE(PathMatches("/API/services", "/api/services"));
  EXPECT_FALSE(PathMatches("", "/download"));
}

TEST(PathMatchesTest, ABracedSegmentTakesAnyNonEmptySegment) {
  constexpr const char* kChecks = "/api/services/{name}/checks";
  EXPECT_TRUE(PathMatches("/api/services/shop/checks", kChecks));
  EXPECT_TRUE(PathMatches("/api/services/a%2Fb/checks", kChecks));
  // Segments count from 0: "api", "services", then "a%2Fb", which is decoded on return.
  EXPECT_EQ(PathSegment("/api/services/a%2Fb/checks", 2), "a/b");
  EXPECT_FALSE(PathMatches("/api/services//checks", kChecks));
  EXPECT_FALSE(PathMatches("/api/services/shop", kChecks));
  EXPECT_FALSE(PathMatches("/api/services/", kChecks));
  EXPECT_FALSE(PathMatches("/api/services/shop/checks/", kChecks));
}

TEST(PercentDecodeTest, KeepsBrokenEscapes) {
  EXPECT_EQ(PercentDecode("a%20b%2F%41"), "a b/A");
  EXPECT_EQ(PercentDecode("100%"), "100%");
  // "%g1" has a non-hex digit and "%4" lacks its second one, so both stay as written.
  EXPECT_EQ(PercentDecode("%g1%4"), "%g1%4");
}

class MuxTest : public ::testing::Test {
 protected:
  MuxTest() {
    // The tests only look routes up and never call a handler, so null will do.
    for (const char* p : {"/", "/download", "/api/stats"}) mux_.Handle(p, nullptr);
  }
  Mux::Decision Find(const std::string& method, const std::string& target) {
    Request r;
    r.method = method;
    // The result is dereferenced unchecked, so pass only targets that ParseTarget accepts.
    auto t = ParseTarget(method, target);
    r.path = t->path;
    r.query = t->query;
    return mux_.Find(r);
  }
  std::string Pattern(const std::string& method, const std::string& target) {
    Mux::Decision d = Find(method, target);
    // A redirect or a missing route yields text that no pattern equals, so a failed comparison
    // shows what happened.
    return d.redirect.empty() && d.route != nullptr ? d.route->pattern : "redirect " + d.redirect;
  }
  Mux mux_;
};

TEST_F(MuxTest, RedirectsUncleanPathsKeepingTheQuery) {
  EXPECT_EQ(Find("GET", "/download/../api/stats?x=1").redirect, "/api/stats?x=1");
  EXPECT_EQ(Find("POST", "//api/stats").redirect, "/api/stats");
  EXPECT_EQ(Find("GET", "/api//stats?").redirect, "/api/stats");  // an empty query is dropped
  // The empty path cleans to "/", and that difference alone causes the redirect.
  EXPECT_EQ(Find("GET", "http://h").redirect, "/");
}

TEST_F(MuxTest, ExactPatternsElseTheRoot) {
  EXPECT_EQ(Pattern("GET", "/api/stats?a"), "/api/stats");
  EXPECT_EQ(Pattern("GET", "/api/%73tats"), "/api/stats");
  EXPECT_EQ(Pattern("DELETE", "/download"), "/download");
  // Already clean, so there is no redirect; the trailing slash keeps it from matching "/download".
  EXPECT_EQ(Pattern("GET", "/download/"), "/");
  EXPECT_EQ(Pattern("GET", "/index.html"), "/");
  // CONNECT is routed as it came, without cleaning.
  EXPECT_EQ(Pattern("CONNECT", "//api/stats"), "/");
}

}  // namespace
}  // namespace tunnelsmith::web
