#include "internal/base/replace_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "internal/base/file_descriptor.h"

namespace tunnelsmith::base {
namespace {

// A temporary file that is removed unless it was renamed into place.
class TempFile {
 public:
  TempFile(FileDescriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  TempFile(TempFile&& other) noexcept
      : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  FileDescriptor& fd() { return fd_; }
  const std::string& path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  FileDescriptor fd_;
  std::string path_;
};

bool WriteAllAt(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

bool WriteAllAt(int fd, Pieces pieces, off_t offset) {
  for (std::string_view piece : pieces) {
    if (!WriteAllAt(fd, piece, offset)) return false;
    offset += static_cast<off_t>(piece.size());
  }
  return true;
}

size_t SizeOf(Pieces pieces) {
  size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  return size;
}

std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string resolved = real;
  std::free(real);
  return resolved;
}

// A new file beside `target`, hidden and without the target's extension, so that a program
// watching the folder for configuration files (*.yml) passes it over. On failure `error` holds
// the system's error number.
Result<TempFile> CreateTemp(const std::string& target, mode_t mode, int& error) {
  static std::atomic<unsigned> counter{0};
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  for (;;) {
    std::string path =
        fmt::format("{}.{}.tmp-{}-{}", slash == std::string::npos ? "" : folder, name, ::getpid(),
                    counter.fetch_add(1, std::memory_order_relaxed));
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() >= 0) return TempFile(std::move(fd), std::move(path));
    if (errno != EEXIST) {
      error = errno;
      return Fail(SystemError("create " + path, error));
    }
  }
}

// Best effort: the rename is made durable when the folder's entry is synced.
void SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

Status WriteInPlace(int fd, const std::string& path, Pieces bytes,
                    std::optional<std::string_view> previous) {
  if (!WriteAllAt(fd, bytes, 0)) {
    const int error = errno;
    // Best effort: the write's own error is the one reported.
    if (previous && WriteAllAt(fd, *previous, 0) &&
        ::ftruncate(fd, static_cast<off_t>(previous->size())) != 0) {
    }
    return Fail(SystemError("write " + path, error));
  }
  if (::ftruncate(fd, static_cast<off_t>(SizeOf(bytes))) != 0) {
    return Fail(SystemError("truncate " + path, errno));
  }
  if (::fsync(fd) != 0) return Fail(SystemError("sync " + path, errno));
  return {};
}

bool FolderRefusesNewFiles(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t newMode,
                   std::optional<std::string_view> previous) {
  const std::string_view pieces[] = {bytes};
  return ReplaceFile(path, Pieces(pieces), newMode, previous);
}

Status ReplaceFile(const std::string& path, Pieces bytes, mode_t newMode,
                   std::optional<std::string_view> previous) {
  // Opened for writing first: a file that may not be written is refused as before, and the
  // descriptor serves a write in place.
  FileDescriptor current(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  const bool exists = current.get() >= 0;
  if (!exists && errno != ENOENT) return Fail(SystemError("open " + path, errno));
  struct stat old {};
  if (exists && ::fstat(current.get(), &old) != 0) return Fail(SystemError("stat " + path, errno));
  const std::string target = exists ? RealPath(path) : path;

  int error = 0;
  Result<TempFile> temp = CreateTemp(target, exists ? 0600 : newMode, error);
  if (!temp) {
    if (exists && FolderRefusesNewFiles(error)) {
      return WriteInPlace(current.get(), path, bytes, previous);
    }
    return Fail(temp.error());
  }
  const int fd = temp->fd().get();
  if (exists) {
    struct stat made {};
    if (::fstat(fd, &made) != 0) return Fail(SystemError("stat " + temp->path(), errno));
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // Only the owner's own write keeps the owner.
      return WriteInPlace(current.get(), path, bytes, previous);
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0) {
      return Fail(SystemError("chmod " + temp->path(), errno));
    }
  }
  // errno is taken before the message is built, which may allocate.
  if (!WriteAllAt(fd, bytes, 0)) {
    error = errno;
    return Fail(SystemError("write " + path, error));
  }
  if (::fsync(fd) != 0) {
    error = errno;
    return Fail(SystemError("sync " + path, error));
  }
  if (::close(temp->fd().release()) != 0) {
    error = errno;
    return Fail(SystemError("close " + path, error));
  }
  if (::rename(temp->path().c_str(), target.c_str()) != 0) {
    error = errno;
    // EBUSY: the file is a mount point; EXDEV: it lies on another file system than its folder.
    if (exists && (error == EBUSY || error == EXDEV)) {
      return WriteInPlace(current.get(), path, bytes, previous);
    }
    return Fail(SystemError("rename " + temp->path() + " to " + path, error));
  }
  temp->Keep();
  SyncFolderOf(target);
  return {};
}

}  // namespace tunnelsmith::base
