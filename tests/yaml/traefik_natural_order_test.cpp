#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/yaml/natural_order.h"

namespace tunnelsmith::yaml {
namespace {

TEST(NaturalOrderTest, OrdersNamesAsPeopleCount) {
  struct Case {
    std::string before;
    std::string after;
  } cases[] = {
      {"app2", "app10"},
      {"app1", "app2"},
      {"web", "web1"},
      {"web-1", "web1"},
      {"a-b", "ab"},
      {"1a", "1-"},
      {"a", "b"},
      {"B", "a"},
      {"x9", "x10"},
      {"x09", "x10"},
      {"x1", "x01"},
      {"a.b", "a1"},
      {"v1.1", "v1.02"},
      {"v1.9", "v1.10"},
      {"9a", "10"},
      {"", "a"},
      {"a1b", "a1-"},
      {"é", "ü"},
      {"Zeta", "Ärger"},
      {"a-", "a1"},
      {"shop1", "shop1a"},
      {"a99999999999999999999", "a100000000000000000000"},
      {"n2", "n10"},
      {"r0", "r00"},
      {"10", "010"},
      {"a", "ab"},
      // Long shared beginnings, where the comparison starts after the equal bytes.
      {"svc1009", "svc1010"},
      {"svc100", "svc1000"},
      {"svc10a", "svc10b"},
      {"ä09", "ä10"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(NaturalLess(c.before, c.after)) << c.before << " < " << c.after;
    EXPECT_FALSE(NaturalLess(c.after, c.before)) << c.after << " !< " << c.before;
  }
  std::vector<std::string> names = {"app10", "app2", "app1"};
  std::ranges::sort(names, NaturalLess);
  EXPECT_EQ(names, (std::vector<std::string>{"app1", "app2", "app10"}));
}

// Every pair of different names of a small alphabet of letters, digits, punctuation and
// non-ASCII letters is ordered one way only, and consistently: sorting them yields a list in
// which every earlier name comes before every later one.
TEST(NaturalOrderTest, IsAStrictTotalOrder) {
  const std::vector<std::string> alphabet = {"a", "B", "0", "1", "9", "-", ".", "é", "\xff"};
  std::vector<std::string> names = {""};
  for (size_t begin = 0, length = 1; length <= 3; ++length) {
    const size_t end = names.size();
    for (size_t i = begin; i < end; ++i) {
      for (const std::string& c : alphabet) names.push_back(names[i] + c);
    }
    begin = end;
  }
  std::ranges::sort(names, NaturalLess);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_FALSE(NaturalLess(names[i], names[i])) << names[i];
    for (size_t j = i + 1; j < names.size(); ++j) {
      ASSERT_TRUE(NaturalLess(names[i], names[j]) && !NaturalLess(names[j], names[i]))
          << '"' << names[i] << "\" vs \"" << names[j] << '"';
    }
  }
}

}  // namespace
}  // namespace tunnelsmith::yaml
