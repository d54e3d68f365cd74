// The process-wide logger: every line goes to standard error with the local time in front
// ("2024/01/31 13:45:00 "), a line feed is added when missing, and each line is one write.
// There are no levels; Fatal writes the same way and ends the process with status 1.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace tunnelsmith::log {

void Print(std::string_view message);
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Redirects the logger to another descriptor (tests); -1 restores standard error.
void SetOutputFd(int fd);

// Runs `hook` with the message of every fatal line, after the line is written and before the
// process ends (a command that promises one JSON document reports its failure as one); nullptr
// removes it.
void SetFatalHook(void (*hook)(std::string_view message));

}  // namespace tunnelsmith::log
