// Mutual exclusion per key among the threads of this process and among processes: a KeyedMutex
// inside the process, plus an exclusive flock on one lock file per key in a folder that all
// processes sharing the state agree on (next to the database). The lock file is created when the
// lock is taken and unlinked when it is released, so the folder holds only the locks in use.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/core/keyed_mutex.h"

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

    KeyedMutex::Guard thread_;
    FileLock file_;
  };

  // Lock files are <folder>/<prefix><FileName(key)>.lock; the folder is made (mode 0700) when
  // first needed.
  KeyedLock(std::string folder, std::string prefix);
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
  const std::string folder_;
  const std::string prefix_;
};

// The lock folder of the database at `databasePath`: its real path (symbolic links resolved, so
// that every spelling of the path meets in one folder) followed by ".locks".
std::string LockFolderOf(const std::string& databasePath);

}  // namespace tunnelsmith::core
