#include "internal/log/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tunnelsmith::log {
namespace {

std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(LoggerTest, PrefixesLocalTimeAndEndsEveryLineOnce) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  SetOutputFd(p[1]);
  Print("Starting deployment: web");
  Print("Already ends\n");
  SetOutputFd(-1);
  ::close(p[1]);
  std::string out = Drain(p[0]);
  ::close(p[0]);
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
  std::regex two(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Starting deployment: web\n)"
                 R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Already ends\n)");
  EXPECT_TRUE(std::regex_match(out, two)) << out;
}

TEST(LoggerTest, LinesOfConcurrentThreadsNeverMix) {
  char path[] = "/tmp/logger_testXXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  SetOutputFd(fd);
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) Printf("{} {}", t, payload);
    });
  }
  for (auto& th : threads) th.join();
  SetOutputFd(-1);
  ::lseek(fd, 0, SEEK_SET);
  std::string out = Drain(fd);
  ::close(fd);
  ::unlink(path);
  size_t lines = 0;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string l = out.substr(start, end - start);
    EXPECT_EQ(l.size(), 20 + 2 + payload.size()) << "mixed line";
    start = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 400u);
}

}  // namespace
}  // namespace tunnelsmith::log
