/*
 * Integer parsing and the quoting used in its messages are tested together, because a refused text
 * is shown quoted in the error. Accepted forms are compared by value; refused ones by full message
 * and kind, which separates bad syntax from a value out of range.
 */
#include "internal/base/parse_int.h"

#include <gtest/gtest.h>

#include "internal/base/quote.h"

namespace tunnelsmith::base {
namespace {

// A leading zero means octal, so "010" is 8 and "0_7" is 7, while "08" is refused in the next
// test. An underscore may follow the base prefix. INT64_MIN has a magnitude one above INT64_MAX,
// so it cannot be read as a positive int64_t and then negated.
TEST(ParseIntTest, ReadsEveryIntegerForm) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"8080", 8080},
      {"+8080", 8080},
      {"-8080", -8080},
      {"0", 0},
      {"-0", 0},
      {"0x2710", 10000},
      {"0X2710", 10000},
      {"-0x1f", -31},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B101", 5},
      {"010", 8},
      {"0_7", 7},
      {"1_000_000", 1000000},
      {"0x_ff", 255},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
  };
  for (const Case& c : cases) {
    Result<int64_t> n = ParseInt(c.text);
    ASSERT_TRUE(n) << c.text << ": " << n.error().message();
    EXPECT_EQ(*n, c.want) << c.text;
  }
}

// Syntax is judged before range: twenty nines followed by "x" are invalid syntax, although the
// digits alone would overflow.
TEST(ParseIntTest, RefusesWithTheReason) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", R"(parsing "": invalid syntax)"},
      {"abc", R"(parsing "abc": invalid syntax)"},
      {"+", R"(parsing "+": invalid syntax)"},
      {"--5", R"(parsing "--5": invalid syntax)"},
      {" 5", R"(parsing " 5": invalid syntax)"},
      {"5 ", R"(parsing "5 ": invalid syntax)"},
      {"20000.9", R"(parsing "20000.9": invalid syntax)"},
      {"08", R"(parsing "08": invalid syntax)"},
      {"0x", R"(parsing "0x": invalid syntax)"},
      {"0b102", R"(parsing "0b102": invalid syntax)"},
      {"0xg", R"(parsing "0xg": invalid syntax)"},
      {"_1", R"(parsing "_1": invalid syntax)"},
      {"1_", R"(parsing "1_": invalid syntax)"},
      {"1__0", R"(parsing "1__0": invalid syntax)"},
      {"0_", R"(parsing "0_": invalid syntax)"},
      {"12a", R"(parsing "12a": invalid syntax)"},
      {"99999999999999999999x", R"(parsing "99999999999999999999x": invalid syntax)"},
      {"9223372036854775808", R"(parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(parsing "-9223372036854775809": value out of range)"},
      {"0x10000000000000000", R"(parsing "0x10000000000000000": value out of range)"},
      {"1\n", R"(parsing "1\n": invalid syntax)"},
  };
  for (const Case& c : cases) {
    Result<int64_t> n = ParseInt(c.text);
    // The streamed *n is evaluated only when the assertion fails, that is when there is a value.
    ASSERT_FALSE(n) << c.text << " read as " << *n;
    EXPECT_EQ(n.error().message(), c.want);
    EXPECT_EQ(n.error().kind(), ErrorKind::kInvalid);
  }
}

TEST(QuoteTest, EscapesWhatCouldGarbleALine) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"web", R"("web")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"bad \xff", R"("bad \xff")"},
      {"中文 ✓", "\"中文 ✓\""},
      {"\xC2\xA0\xE2\x80\xA8\xEF\xBB\xBF", R"("\u00a0\u2028\ufeff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  // QuoteChar takes just the first character, which may span several bytes as in "é!". Only the
  // single quote needs escaping between single quotes.
  EXPECT_EQ(QuoteChar("xyz"), "'x'");
  EXPECT_EQ(QuoteChar("'"), R"('\'')");
  EXPECT_EQ(QuoteChar("\""), "'\"'");
  EXPECT_EQ(QuoteChar("é!"), "'é'");
  EXPECT_EQ(QuoteChar("\xff"), R"('\xff')");
}

}  // namespace
}  // namespace tunnelsmith::base
