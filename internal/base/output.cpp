#include "internal/base/output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace tunnelsmith::base {
namespace {

std::atomic<int> g_stdout_fd{STDOUT_FILENO};
std::mutex g_stdout_mutex;
std::atomic<bool> g_trace_to_stderr{false};

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void SetStdoutFd(int fd) { g_stdout_fd = fd < 0 ? STDOUT_FILENO : fd; }

void WriteStdout(std::string_view text) {
  // The mutex keeps a retried partial write of one entry from interleaving with another thread.
  std::lock_guard<std::mutex> lock(g_stdout_mutex);
  WriteAll(g_stdout_fd, text);
}

void SetTraceToStderr(bool on) { g_trace_to_stderr = on; }

void WriteTrace(std::string_view text) {
  if (!g_trace_to_stderr) return WriteStdout(text);
  std::lock_guard<std::mutex> lock(g_stdout_mutex);
  WriteAll(STDERR_FILENO, text);
}

}  // namespace tunnelsmith::base
