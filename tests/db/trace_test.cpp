/*
 * Checks how statements become trace text: values put in place of placeholders, the source
 * location, the bodies for normal, slow and failed statements, and the frame around an entry. The
 * last test runs the queued writer against a pipe that nobody reads, then drains it and accounts
 * for the entries as written or dropped. Write goes to the output descriptor of the process, so
 * tests that call it redirect that first and restore it afterwards.
 */
#include "internal/db/trace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/db/db_testing.h"

namespace tunnelsmith::db::trace {
namespace {

TEST(TraceTest, RenderSqlWritesEveryKindOfValue) {
  // Six values meet seven placeholders, and the one left over stays a question mark. A list fills
  // a single placeholder with its own parentheses. The time has 120.5 milliseconds and is written
  // as .12: cut to 120, trailing zero dropped, and its offset is not shown.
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
  // One entry is changed step by step through the forms, so the order of the steps matters: the
  // failure below still has the 250 ms of the slow case.
  Entry entry{.location = std::source_location::current(),
              .milliseconds = 1.23456,
              .rows = 1,
              .sql = "SELECT * FROM `ports` WHERE status = ?",
              .values = values};
  const std::string where = Location(entry.location);
  // The duration is rounded to three decimals, 1.23456 to 1.235.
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
  // The line feed right after the location marks the normal form; the slow one has a space and its
  // notice there.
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

// Queued, a statement never waits for the output: while nothing reads it, the entries the queue
// cannot hold are dropped, and once it is read lines say how many, where they were lost.
TEST(TraceTest, ConcurrentWriterNeverMakesStatementsWaitAndCountsDroppedEntries) {
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  ::fcntl(pipe[1], F_SETPIPE_SZ, 4096);
  base::SetStdoutFd(pipe[1]);
  // The pipe was asked to hold 4096 bytes and the queue takes 8192, together 12288. The entries
  // below need far more, so some have to be dropped.
  StartQueue(8 * 1024);
  constexpr int kEntries = 500;  // about 45 kB: ten times the pipe and the queue together
  for (int i = 0; i < kEntries; ++i) {
    const std::string sql = "SELECT " + std::to_string(i);
    Write({.milliseconds = 1, .rows = 1, .sql = sql});  // returns although nobody reads the pipe
  }

  std::string out;
  // Started after the last Write, so the loop above ran with no reader at all. The read loop ends
  // when the write end is closed and the pipe is empty.
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  });
  // The queue must be drained while the pipe is still open and being read. Closing the write end
  // then ends the reader, and out may be used once it has been joined.
  EXPECT_TRUE(StopQueue(std::chrono::minutes(1)));
  base::SetStdoutFd(-1);
  ::close(pipe[1]);
  reader.join();
  ::close(pipe[0]);

  // Group 1 is the number of a written entry, group 2 the count in a line about dropped ones. The
  // location is empty because the entries were written without one.
  static const std::regex kPiece(
      "\r\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} "
      "(?:\x1b\\[32m\n\x1b\\[0m\x1b\\[33m\\[1\\.000ms\\] \x1b\\[34;1m\\[rows:1\\]\x1b\\[0m "
      "SELECT (\\d+)|\\[trace\\] (\\d+) entries dropped while the output was not read)\n");
  int next = 0;  // the entry expected next
  int dropped = 0;
  size_t covered = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), kPiece); it != std::sregex_iterator();
       ++it) {
    const std::smatch& m = *it;
    ASSERT_EQ(static_cast<size_t>(m.position(0)), covered)
        << "not an entry: " << out.substr(covered);
    covered += static_cast<size_t>(m.length(0));
    if (m[1].matched) {
      EXPECT_EQ(std::stoi(m[1]), next) << "entries out of order or lost without a count";
      ++next;
    } else {
      // A count stands where its entries would have been. If 0 to 149 arrive and a line then
      // reports 20 dropped, the next entry has to be 170.
      next += std::stoi(m[2]);
      dropped += std::stoi(m[2]);
    }
  }
  EXPECT_EQ(covered, out.size());
  // Written and dropped entries together must make up the 500, so a loss at the very end is
  // reported as well.
  EXPECT_EQ(next, kEntries);
  EXPECT_GT(dropped, 0);
}

}  // namespace
}  // namespace tunnelsmith::db::trace
