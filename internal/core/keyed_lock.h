// Mutual exclusion per key among the threads of this process and among processes: a KeyedMutex
// inside the process, plus an exclusive flock on one lock file per key in a folder that all
// processes sharing the state agree on (next to the database). The lock file is created when the
// lock is taken and unlinked when it is released, so the folder holds only the locks in use. On a
// PostgreSQL store a session-level advisory lock on a hash of the same key (prefix and key) takes
// the file's place, so processes on several hosts exclude each other.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/core/keyed_mutex.h"
#include "internal/db/advisory_locks.h"

namespace tunnelsmith::core {

class KeyedLock {
  // An flock on one lock file, released (file unlinked, then closed) when it ends.
  class FileLock {
   public:
    FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock();

   private:
    int fd_;
    std::string path_;
  };

 public:
  // Holds one key from Lock until it ends; the file lock is given up before the process's one.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;

   private:
    friend class KeyedLock;
    Guard(KeyedMutex::Guard thread, FileLock file)
        : thread_(std::move(thread)), file_(std::move(file)) {}
    Guard(KeyedMutex::Guard thread, db::AdvisoryLocks::Guard advisory)
        : thread_(std::move(thread)), advisory_(std::move(advisory)) {}

    // Destroyed in reverse order: the other processes' lock goes before this process's.
    KeyedMutex::Guard thread_;
    std::optional<FileLock> file_;
    std::optional<db::AdvisoryLocks::Guard> advisory_;
  };

  // Lock files are <folder>/<prefix><FileName(key)>.lock; the folder is made (mode 0700) when
  // first needed.
  KeyedLock(std::string folder, std::string prefix);
  // Advisory locks of `locks` (which must outlive this) instead of lock files.
  KeyedLock(db::AdvisoryLocks& locks, std::string prefix);
  KeyedLock(const KeyedLock&) = delete;
  KeyedLock& operator=(const KeyedLock&) = delete;

  // Blocks until no other thread or process holds `key`. Errors: the folder or the lock file
  // cannot be made or locked ("open <path>: permission denied").
  [[nodiscard]] base::Result<Guard> Lock(std::string_view key);

  // A file name for any key: its bytes in hex, or for a long key a hex prefix and a hash of the
  // whole (two long keys that share a file only wait for each other).
  static std::string FileName(std::string_view key);

 private:
  KeyedMutex threads_;
  db::AdvisoryLocks* const advisory_ = nullptr;
  const std::string folder_;
  const std::string prefix_;
};

// The lock folder of the database at `databasePath`: its real path (symbolic links resolved, so
// that every spelling of the path meets in one folder) followed by ".locks".
std::string LockFolderOf(const std::string& databasePath);

}  // namespace tunnelsmith::core
