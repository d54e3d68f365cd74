// Standard output for results and the statement trace: every call is written through at once,
// whole, with one write, so lines of concurrent threads never mix and a pipe reader sees each
// line when it is produced.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace tunnelsmith::base {

// Writes `text` to standard output with a single write (retried only on a partial write).
void WriteStdout(std::string_view text);

// Writes `text` to descriptor `fd` in the same way, ordered with WriteStdout's writes.
void WriteFd(int fd, std::string_view text);

// Redirects WriteStdout to another descriptor (tests); -1 restores standard output.
void SetStdoutFd(int fd);

template <typename... Args>
void Print(fmt::format_string<Args...> format, Args&&... args) {
  WriteStdout(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tunnelsmith::base
