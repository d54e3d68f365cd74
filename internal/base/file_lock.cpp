#include "internal/base/file_lock.h"

#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

namespace tunnelsmith::base {
namespace {

// Takes the lock on `fd`; false with errno set when it cannot, EWOULDBLOCK when the deadline
// passed.
bool Take(int fd, const FileLockOptions& options) {
  const int operation = options.mode == LockMode::kShared ? LOCK_SH : LOCK_EX;
  if (!options.deadline) {
    while (::flock(fd, operation) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= *options.deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Result<FileDescriptor> LockFile(const std::string& path, const FileLockOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  const int flags = options.openFlags | O_CLOEXEC | (options.followLinks ? 0 : O_NOFOLLOW);
  for (;;) {
    FileDescriptor file(::open(path.c_str(), flags, options.createMode));
    if (!file.valid()) return Fail(SystemError("open " + path, errno));
    if (!Take(file.get(), options)) {
      if (errno != EWOULDBLOCK) return Fail(SystemError("lock " + path, errno));
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      return Fail(
          fmt::format("lock {}: still locked by another process after {} ms", path, waited.count()),
          ErrorKind::kUnavailable);
    }
    struct stat held {};
    struct stat current {};
    if (::fstat(file.get(), &held) != 0) return Fail(SystemError("stat " + path, errno));
    const int found =
        options.followLinks ? ::stat(path.c_str(), &current) : ::lstat(path.c_str(), &current);
    if (found != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile: the next open reports it or makes it
      return Fail(SystemError("stat " + path, errno));
    }
    if (held.st_dev == current.st_dev && held.st_ino == current.st_ino) return file;
  }
}

}  // namespace tunnelsmith::base
