/*
 * One table fixes the exact JSON text, quotes included, that JsonString gives for plain, escaped
 * and malformed input.
 */
#include "internal/base/json_text.h"

#include <gtest/gtest.h>

namespace tunnelsmith::base {
namespace {

TEST(JsonTextTest, EscapesAsRepliesAndRequestsNeed) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"\xE2\x80\xA8 \xE2\x80\xA9", R"("\u2028 \u2029")"},
      {"中文 ✓", "\"中文 ✓\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xE4\xB8", R"("cut \ufffd\ufffd")"},
      {"overlong \xC0\xAF", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xED\xA0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"\x7f", "\"\x7f\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonString(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tunnelsmith::base
