#include "internal/config/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tunnelsmith::config {
namespace {

using Texts = std::vector<std::string>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

Value Text(const char* s) { return Value{std::string(s)}; }
Value List(std::vector<Value> elements) { return Value{std::move(elements)}; }
Value Map() { return Value{Value::Map{{"a", Value{int64_t{1}}}}}; }

TEST(ConversionTest, ToText) {
  struct Case {
    Value value;
    std::string want;
  } cases[] = {
      {Text("data/x.db"), "data/x.db"},
      {Value{int64_t{-20000}}, "-20000"},
      {Value{20000.9}, "20000.9"},
      {Value{3.0}, "3"},
      {Value{0.1}, "0.1"},
      {Value{1e21}, "1000000000000000000000"},
      {Value{1.5e-7}, "0.00000015"},
      {Value{kInf}, "+Inf"},
      {Value{-kInf}, "-Inf"},
      {Value{kNaN}, "NaN"},
      {Value{true}, "true"},
      {Value{false}, "false"},
      {Value{}, ""},
      {List({Text("a")}), ""},
      {Map(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ToText(c.value), c.want) << c.want;
}

TEST(ConversionTest, ToInt) {
  struct Case {
    Value value;
    int64_t want;
  } cases[] = {
      {Value{int64_t{20000}}, 20000},
      {Value{20000.9}, 20000},
      {Value{-3.7}, -3},
      {Value{kNaN}, 0},
      {Value{1e300}, INT64_MAX},
      {Value{-kInf}, INT64_MIN},
      {Value{true}, 1},
      {Value{false}, 0},
      {Text("20000"), 20000},
      {Text("0x2710"), 10000},
      {Text("010"), 8},
      {Text("0b11"), 3},
      {Text("0o17"), 15},
      {Text("1_000"), 1000},
      {Text("-42"), -42},
      {Text("20000.9"), 20000},
      {Text("-3.7"), -3},
      {Text("abc"), 0},
      {Text(""), 0},
      {Text(" 5"), 0},
      {Text("1.2.3"), 0},
      {Text("1e3"), 0},
      {Text("0x1.8"), 0},
      {Text("99999999999999999999"), 0},
      {Value{}, 0},
      {List({Text("1")}), 0},
      {Map(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ToInt(c.value), c.want) << ToText(c.value);
}

TEST(ConversionTest, ToTextList) {
  struct Case {
    Value value;
    Texts want;
  } cases[] = {
      {List({Text("20000"), Text("20990-20999")}), {"20000", "20990-20999"}},
      {List({Value{int64_t{1}}, Value{2.5}, Value{true}, Value{}}), {"1", "2.5", "true", ""}},
      {List({Text("a"), List({Text("b")})}), {}},
      {List({Text("a"), Map()}), {}},
      {List({}), {}},
      {Text(" 20000  20990-20999\t20995\n"), {"20000", "20990-20999", "20995"}},
      {Text(""), {}},
      {Text("   "), {}},
      {Value{int64_t{5}}, {"5"}},
      {Value{false}, {"false"}},
      {Value{}, {}},
      {Map(), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ToTextList(c.value), c.want);
}

}  // namespace
}  // namespace tunnelsmith::config
