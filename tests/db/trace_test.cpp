#include "internal/db/trace.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "tests/db/db_testing.h"

namespace tunnelsmith::db::trace {
namespace {

TEST(TraceTest, RenderSqlWritesEveryKindOfValue) {
  const std::vector<Value> values = {
      Value("say \"hi\""),
      Value(int64_t{-42}),
      Value(base::Time::FromCivil(2025, 3, 4, 5, 6, 7, 120'500'000, 3600)),
      Value(base::Time()),
      Value(),
      Value(Value::List{"table", "index"}),
  };
  EXPECT_EQ(
      RenderSql("a = ? AND b = ? AND c = ? AND d = ? AND e = ? AND type IN ? AND f = ?", values),
      "a = \"say \"\"hi\"\"\" AND b = -42 AND c = \"2025-03-04 05:06:07.12\" AND "
      "d = \"0000-00-00 00:00:00\" AND e = NULL AND type IN (\"table\",\"index\") AND f = ?");
}

TEST(TraceTest, LocationIsRelativeToTheSourceTree) {
  const auto here = std::source_location::current();
  EXPECT_EQ(Location(here), "tests/db/trace_test.cpp:" + std::to_string(here.line()));
}

TEST(TraceTest, BodiesOfTheThreeForms) {
  const std::vector<Value> values = {Value("free")};
  Entry entry{.location = std::source_location::current(),
              .milliseconds = 1.23456,
              .rows = 1,
              .sql = "SELECT * FROM `ports` WHERE status = ?",
              .values = values};
  const std::string where = Location(entry.location);
  EXPECT_EQ(Body(entry), "\x1b[32m" + where +
                             "\n\x1b[0m\x1b[33m[1.235ms] \x1b[34;1m[rows:1]\x1b[0m "
                             "SELECT * FROM `ports` WHERE status = \"free\"");

  entry.milliseconds = 250;
  entry.rows = kNoRows;
  EXPECT_EQ(Body(entry), "\x1b[32m" + where +
                             " \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[250.000ms] "
                             "\x1b[33m[rows:-]\x1b[35m SELECT * FROM `ports` WHERE status = "
                             "\"free\"\x1b[0m");

  // A failure is an error entry however long it took.
  const base::Error error("record not found");
  entry.error = &error;
  entry.rows = 0;
  EXPECT_EQ(Body(entry), "\x1b[31;1m" + where +
                             " \x1b[35;1mrecord not found\n\x1b[0m\x1b[33m[250.000ms] "
                             "\x1b[34;1m[rows:0]\x1b[0m SELECT * FROM `ports` WHERE status = "
                             "\"free\"");

  // Exactly 200 ms is not yet slow.
  entry.error = nullptr;
  entry.milliseconds = 200;
  EXPECT_TRUE(Body(entry).starts_with("\x1b[32m" + where + "\n")) << Body(entry);
}

TEST(TraceTest, WriteFramesOneEntry) {
  testing::Capture capture;
  Write({.location = std::source_location::current(), .rows = 0, .sql = "DROP TABLE `x`"});
  const std::string out = capture.Stdout();
  EXPECT_TRUE(std::regex_match(out, std::regex("\r\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} "
                                               "\x1b\\[32mtests/db/trace_test.cpp:\\d+\n[^\r]*"
                                               "DROP TABLE `x`\n")))
      << out;
}

}  // namespace
}  // namespace tunnelsmith::db::trace
