#include "internal/web/static_file.h"

#include <gtest/gtest.h>

namespace tunnelsmith::web {
namespace {

TEST(HttpDateTest, FormatsAndReadsAllThreeForms) {
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(ParseHttpDate("Thu, 29 Feb 2024 23:59:59 GMT"), 1709251199);
  for (const char* bad :
       {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 GMT junk", "Fri, 29 Feb 2023 00:00:00 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Foo 1994 08:49:37 GMT", "784111777"}) {
    EXPECT_EQ(ParseHttpDate(bad), std::nullopt) << bad;
  }
}

TEST(ParseRangeTest, Table) {
  using R = std::vector<ByteRange>;
  struct Case {
    const char* header;
    uint64_t size;
    std::expected<R, RangeError> want;
  };
  const auto invalid = std::unexpected(RangeError::kInvalid);
  const auto no_overlap = std::unexpected(RangeError::kNoOverlap);
  const Case cases[] = {
      {"", 1000, R{}},
      {"bytes=0-99", 1000, R{{0, 100}}},
      {"bytes=900-", 1000, R{{900, 100}}},
      {"bytes=-100", 1000, R{{900, 100}}},
      {"bytes=-5000", 1000, R{{0, 1000}}},  // a suffix longer than the file is the file
      {"bytes=990-2000", 1000, R{{990, 10}}},
      {"bytes= 0-0 , 5-9,", 1000, R{{0, 1}, {5, 5}}},
      {"bytes=,,", 1000, R{}},
      {"bytes=1000-1001,0-1", 1000, R{{0, 2}}},  // a range past the end is dropped
      {"bytes=1000-", 1000, no_overlap},
      {"bytes=2000-3000,1000-", 1000, no_overlap},
      {"bytes=-0", 1000, no_overlap},
      {"bytes=-10", 0, no_overlap},
      {"bytes=0-", 0, no_overlap},
      {"bytes=5-4", 1000, invalid},
      {"Bytes=0-99", 1000, R{{0, 100}}},  // units compare without regard to case
      {"items=0-99", 1000, R{}},          // a unit we do not know: the whole file
      {"bytes", 1000, invalid},
      {"bytes=abc", 1000, invalid},
      {"bytes=0-x", 1000, invalid},
      {"bytes=--5", 1000, invalid},
      {"bytes=-", 1000, invalid},
      {"bytes=+1-2", 1000, invalid},
      {"bytes=99999999999999999999-", 1000, invalid},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRange(c.header, c.size), c.want) << c.header;
  EXPECT_EQ(RangeErrorText(RangeError::kNoOverlap), "invalid range: failed to overlap");
  EXPECT_EQ(RangeErrorText(RangeError::kInvalid), "invalid range");
}

TEST(EvaluateConditionsTest, Table) {
  using O = ConditionalDecision::Outcome;
  const std::time_t modified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const std::string at = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const std::string after = "Sun, 06 Nov 1994 08:49:38 GMT";
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    O want;
    std::string range = "";
  };
  const Case cases[] = {
      {"none", "GET", {}, O::kProceed},
      {"if-match tag", "GET", {{"If-Match", "\"abc\""}}, O::kPreconditionFailed},
      {"if-match star", "GET", {{"If-Match", "*"}}, O::kProceed},
      {"if-match star in list", "GET", {{"If-Match", "\"a\", *"}}, O::kProceed},
      {"ius before", "GET", {{"If-Unmodified-Since", before}}, O::kPreconditionFailed},
      {"ius at", "GET", {{"If-Unmodified-Since", at}}, O::kProceed},
      {"ius garbage", "GET", {{"If-Unmodified-Since", "soon"}}, O::kProceed},
      {"if-match wins over ius",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", before}},
       O::kProceed},
      {"inm star get", "GET", {{"If-None-Match", "*"}}, O::kNotModified},
      {"inm star head", "HEAD", {{"If-None-Match", "*"}}, O::kNotModified},
      {"inm star post", "POST", {{"If-None-Match", "*"}}, O::kPreconditionFailed},
      {"inm tag voids ims",
       "GET",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", after}},
       O::kProceed},
      {"ims at", "GET", {{"If-Modified-Since", at}}, O::kNotModified},
      {"ims after", "HEAD", {{"If-Modified-Since", after}}, O::kNotModified},
      {"ims before", "GET", {{"If-Modified-Since", before}}, O::kProceed},
      {"ims on post", "POST", {{"If-Modified-Since", after}}, O::kProceed},
      {"range", "GET", {{"Range", "bytes=0-1"}}, O::kProceed, "bytes=0-1"},
      {"if-range date equal",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", at}},
       O::kProceed,
       "bytes=0-1"},
      {"if-range date differs", "GET", {{"Range", "bytes=0-1"}, {"If-Range", after}}, O::kProceed},
      {"if-range tag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"t\""}}, O::kProceed},
      {"if-range ignored on post",
       "POST",
       {{"Range", "bytes=0-1"}, {"If-Range", after}},
       O::kProceed,
       "bytes=0-1"},
  };
  for (const Case& c : cases) {
    Header h;
    for (const auto& [name, value] : c.headers) h.Add(name, value);
    ConditionalDecision d = EvaluateConditions(c.method, h, modified);
    EXPECT_EQ(d.outcome, c.want) << c.name;
    EXPECT_EQ(d.range, c.range) << c.name;
  }
}

TEST(EvaluateConditionsTest, UnknownModificationTimeDisablesDates) {
  Header h;
  h.Add("If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT");
  h.Add("If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT");
  h.Add("Range", "bytes=0-1");
  h.Add("If-Range", "Thu, 01 Jan 1970 00:00:00 GMT");
  ConditionalDecision d = EvaluateConditions("GET", h, std::nullopt);
  EXPECT_EQ(d.outcome, ConditionalDecision::Outcome::kProceed);
  EXPECT_EQ(d.range, "");  // an If-Range date cannot match an unknown time
}

}  // namespace
}  // namespace tunnelsmith::web
