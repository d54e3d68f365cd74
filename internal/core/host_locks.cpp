#include "internal/core/host_locks.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tunnelsmith::core {
namespace {

using base::Fail;
using base::Result;

// Key bytes beyond this length go into a hash, so the file name stays within NAME_MAX.
constexpr size_t kMaxEncoded = 160;

bool KeptAsIs(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The key as part of a file name: letters, digits, '-' and '_' as they are, every other byte as
// %XX, so that no key can name another folder ("../x") or collide with another key.
std::string EncodeKey(std::string_view key) {
  std::string encoded;
  for (unsigned char c : key) {
    if (KeptAsIs(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  if (encoded.size() <= kMaxEncoded) return encoded;
  // FNV-1a: stable across builds and processes, which std::hash is not required to be. Two keys
  // that share a file only wait for each other.
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ull;
  encoded.resize(kMaxEncoded);
  return fmt::format("{}~{:016x}", encoded, hash);
}

}  // namespace

HostLocks::HostLocks(std::string directory, std::string prefix)
    : directory(std::move(directory)), prefix(std::move(prefix)) {}

HostLocks::Guard::~Guard() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor of the file releases its flock
}

std::string HostLocks::PathOf(std::string_view key) const {
  if (directory.empty()) return "";
  return fmt::format("{}/{}-{}.lock", directory, prefix, EncodeKey(key));
}

Result<HostLocks::Guard> HostLocks::Lock(std::string_view key) {
  // The threads of this process queue on the mutex, so at most one of them waits on the file.
  KeyedMutex::Guard thread = threads.Lock(key);
  if (directory.empty()) return Guard(std::move(thread), -1);
  auto failed = [&](const std::string& what, int error) {
    return Fail(base::Wrap(fmt::format("failed to lock {}", key), base::SystemError(what, error)));
  };
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return failed("mkdir " + directory, errno);
  }
  const std::string path = PathOf(key);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return failed("open " + path, errno);
  // The file is never removed: a process could otherwise lock a name that no longer leads to the
  // file the others lock.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      return failed("lock " + path, error);
    }
  }
  return Guard(std::move(thread), fd);
}

std::string LockDirectoryOf(std::string_view databasePath) {
  if (databasePath.empty() || databasePath == ":memory:" || databasePath.starts_with("file:")) {
    return "";
  }
  return std::string(databasePath) + ".locks";
}

}  // namespace tunnelsmith::core
