// The one way this program takes an flock on a file that other processes lock too: open, lock
// (waiting at most until a deadline, when one is given), and take the lock again when the file
// was replaced or removed while this process waited, so the lock held is always on the file that
// `path` names.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/file_descriptor.h"

namespace tunnelsmith::base {

enum class LockMode { kShared, kExclusive };

struct FileLockOptions {
  LockMode mode = LockMode::kExclusive;
  int openFlags = O_RDONLY;  // O_CLOEXEC is always added
  mode_t createMode = 0600;  // with O_CREAT in openFlags
  // Whether `path` may be a symbolic link: the file locked is then the one it points to.
  // Otherwise open with O_NOFOLLOW and compare with lstat.
  bool followLinks = true;
  // How long to wait for the lock; nothing waits as long as it takes.
  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;
};

// The descriptor of `path`, opened and locked as `options` say; the lock goes with the
// descriptor. Errors name `path`: "open PATH: REASON", "lock PATH: REASON", "stat PATH: REASON",
// and, when the deadline passes first, "lock PATH: still locked by another process after N ms"
// (kind kUnavailable).
Result<FileDescriptor> LockFile(const std::string& path, const FileLockOptions& options);

}  // namespace tunnelsmith::base
