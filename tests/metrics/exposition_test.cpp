#include "internal/metrics/exposition.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "internal/metrics/recorder.h"

namespace tunnelsmith::metrics {
namespace {

TEST(ExpositionTest, LabelValuesAreEscapedAndBounded) {
  struct Case {
    std::string value;
    std::string written;
  };
  const std::string long_name(200, 'a');
  const std::string at_boundary = std::string(127, 'a') + "é";  // é would end at byte 129
  const Case cases[] = {
      {"shop", "shop"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
      {"größe", "größe"},
      {long_name, std::string(kMaxLabelBytes, 'a')},
      {at_boundary, std::string(127, 'a')},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendLabelValue(out, c.value);
    EXPECT_EQ(out, c.written) << c.value;
  }
}

TEST(ExpositionTest, ValuesAndSamples) {
  struct Case {
    double value;
    std::string written;
  };
  const Case cases[] = {
      {0, "0"},
      {20001, "20001"},
      {0.25, "0.25"},
      {-3, "-3"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendValue(out, c.value);
    EXPECT_EQ(out, c.written) << c.value;
  }

  Exposition out;
  out.Family("x_total", "counter", "Help with a \\ and a\nline.");
  out.Sample("x_total", {}, 1);
  out.Sample("x_total", {{"a", "1"}, {"b", "q\""}}, 2);
  out.Sample("x_bucket", {{"a", "1"}}, {"le", "+Inf"}, 3);
  out.Sample("x_bucket", {}, {"le", "0.5"}, 4);
  EXPECT_EQ(out.Text(),
            "# HELP x_total Help with a \\\\ and a\\nline.\n"
            "# TYPE x_total counter\n"
            "x_total 1\n"
            "x_total{a=\"1\",b=\"q\\\"\"} 2\n"
            "x_bucket{a=\"1\",le=\"+Inf\"} 3\n"
            "x_bucket{le=\"0.5\"} 4\n");
}

TEST(ExpositionTest, HistogramBucketsAreCumulative) {
  const double bounds[] = {1, 5};
  Histogram h(bounds);
  for (double seconds : {0.5, 1.0, 3.0, 9.0}) h.Observe(seconds);
  Exposition out;
  h.Render(out, "d_seconds", {});
  EXPECT_EQ(out.Text(),
            "d_seconds_bucket{le=\"1\"} 2\n"
            "d_seconds_bucket{le=\"5\"} 3\n"
            "d_seconds_bucket{le=\"+Inf\"} 4\n"
            "d_seconds_sum 13.5\n"
            "d_seconds_count 4\n");
}

}  // namespace
}  // namespace tunnelsmith::metrics
