#include "internal/log/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace tunnelsmith::log {
namespace {

std::atomic<int> g_fd{STDERR_FILENO};
std::atomic<void (*)(std::string_view)> g_fatal_hook{nullptr};
std::mutex g_mutex;

std::string Line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void Write(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string_view rest = line;
  const int fd = g_fd;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void SetOutputFd(int fd) { g_fd = fd < 0 ? STDERR_FILENO : fd; }

void Print(std::string_view message) { Write(Line(message)); }

void SetFatalHook(void (*hook)(std::string_view message)) { g_fatal_hook = hook; }

void Fatal(std::string_view message) {
  Write(Line(message));
  if (auto* hook = g_fatal_hook.exchange(nullptr)) hook(message);
  std::exit(1);
}

}  // namespace tunnelsmith::log
