#include "internal/core/keyed_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "internal/base/file_lock.h"

namespace tunnelsmith::core {

using base::Fail;
using base::Result;
using base::SystemError;

namespace {

// Keys up to this length are spelled out in hex; 2 * 100 bytes stay well below NAME_MAX.
constexpr size_t kSpelledOut = 100;

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", c);
  return out;
}

uint64_t Fnv1a(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Opens and locks `path`. A holder unlinks the file before it lets go, so a lock won on a file
// that is no longer (or no longer the one) at `path` is stale: then the next open makes a new one.
Result<int> LockPath(const std::string& path) {
  Result<base::FileDescriptor> file = base::LockFile(
      path, {.openFlags = O_RDWR | O_CREAT, .createMode = 0600, .followLinks = false});
  if (!file) return Fail(file.error());
  return file->release();
}

}  // namespace

KeyedLock::FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

KeyedLock::FileLock::~FileLock() {
  if (fd_ < 0) return;
  // Unlinked while still held: a waiter that wins this file's lock afterwards sees it gone.
  ::unlink(path_.c_str());
  ::close(fd_);
}

KeyedLock::KeyedLock(std::string folder, std::string prefix)
    : folder_(std::move(folder)), prefix_(std::move(prefix)) {}

KeyedLock::KeyedLock(db::AdvisoryLocks& locks, std::string prefix)
    : advisory_(&locks), prefix_(std::move(prefix)) {}

std::string KeyedLock::FileName(std::string_view key) {
  if (key.size() <= kSpelledOut) return Hex(key);
  return fmt::format("{}-{:016x}", Hex(key.substr(0, kSpelledOut / 2)), Fnv1a(key));
}

Result<KeyedLock::Guard> KeyedLock::Lock(std::string_view key) {
  KeyedMutex::Guard thread = threads_.Lock(key);
  if (advisory_ != nullptr) {
    Result<db::AdvisoryLocks::Guard> held =
        advisory_->Lock(db::AdvisoryKey(fmt::format("tunnelsmith lock {}{}", prefix_, key)));
    if (!held) return Fail(held.error());
    return Guard(std::move(thread), std::move(*held));
  }
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    const int error = errno;
    return Fail(SystemError("mkdir " + folder_, error));
  }
  std::string path = fmt::format("{}/{}{}.lock", folder_, prefix_, FileName(key));
  Result<int> fd = LockPath(path);
  if (!fd) return Fail(fd.error());
  return Guard(std::move(thread), FileLock(*fd, std::move(path)));
}

std::string LockFolderOf(const std::string& databasePath) {
  std::string resolved = databasePath;
  if (char* real = ::realpath(databasePath.c_str(), nullptr)) {
    resolved = real;
    std::free(real);
  }
  return resolved + ".locks";
}

}  // namespace tunnelsmith::core
