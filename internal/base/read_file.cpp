#include "internal/base/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tunnelsmith::base {

Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string content;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read " + path, errno));
    }
    content.append(buffer, static_cast<size_t>(n));
  }
}

Result<bool> RestEquals(int fd, const std::string& path, std::string_view expected) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return expected.empty();
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read " + path, errno));
    }
    const std::string_view got(buffer, static_cast<size_t>(n));
    if (!expected.starts_with(got)) return false;
    expected.remove_prefix(got.size());
  }
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("read " + path, errno));
  Result<std::string> content = ReadAll(fd, path);
  ::close(fd);
  return content;
}

}  // namespace tunnelsmith::base
