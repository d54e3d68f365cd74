#include "internal/base/output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace tunnelsmith::base {
namespace {

std::atomic<int> g_stdout_fd{STDOUT_FILENO};
std::mutex g_stdout_mutex;

}  // namespace

void SetStdoutFd(int fd) { g_stdout_fd = fd < 0 ? STDOUT_FILENO : fd; }

void WriteStdout(std::string_view text) { WriteFd(g_stdout_fd, text); }

void WriteFd(int fd, std::string_view text) {
  // The mutex keeps a retried partial write of one entry from interleaving with another thread.
  std::lock_guard<std::mutex> lock(g_stdout_mutex);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace tunnelsmith::base
