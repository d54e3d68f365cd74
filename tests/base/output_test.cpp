// Output held until a command knows all of it: the same bytes in the same order, whether they
// waited in memory or in a temporary file, and nothing on standard output before they are let go.
#include "internal/base/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace tunnelsmith::base {
namespace {

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

TEST(HeldOutputTest, LetsGoOfTheSameBytesInOrder) {
  struct Case {
    const char* name;
    size_t lines;  // of 100 bytes each, settled after each
    std::optional<std::string> tmpdir;
    bool inFile;  // whether a temporary file holds some of it
  };
  testing::TempDir dir;
  const Case cases[] = {
      {"nothing", 0, std::nullopt, false},
      {"less than a piece", 100, std::nullopt, false},
      {"many pieces", 5000, std::nullopt, true},
      {"many pieces, TMPDIR set", 5000, dir.path(), true},
      {"many pieces, TMPDIR missing", 5000, dir.File("missing"), true},
  };
  const char* saved = std::getenv("TMPDIR");
  const std::optional<std::string> before =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tmpdir)
      ::setenv("TMPDIR", c.tmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    const std::string path = dir.File(std::string(c.name) + ".out");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    SetStdoutFd(fd);
    std::string expected;
    {
      HeldOutput out;
      // Something dropped first, as a read that starts over drops what it made.
      out.Piece() += std::string(200000, 'x');
      out.Settle();
      out.Clear();
      const size_t open = OpenDescriptors();
      for (size_t i = 0; i < c.lines; ++i) {
        std::string line = std::to_string(i);
        line.resize(99, '.');
        line += '\n';
        out.Piece() += line;
        expected += line;
        out.Settle();
      }
      EXPECT_EQ(OpenDescriptors() > open, c.inFile);
      EXPECT_EQ(std::filesystem::file_size(path), 0u);  // nothing let go yet
      EXPECT_TRUE(out.WriteStdout());
    }
    SetStdoutFd(-1);
    ::close(fd);
    EXPECT_EQ(testing::ReadFile(path), expected);
  }
  if (before)
    ::setenv("TMPDIR", before->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace tunnelsmith::base
