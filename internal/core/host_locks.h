// Mutual exclusion per key across the threads of this process and the processes of this host: a
// KeyedMutex orders the threads, an exclusive flock on one lock file per key orders the processes
// (serve, a CLI deploy and a repair may run at once on one database).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/core/keyed_mutex.h"

namespace tunnelsmith::core {

class HostLocks {
 public:
  // Lock files are `directory`/`prefix`-<key>.lock, the key percent-encoded; the folder is made
  // (mode 0700) when first needed. An empty directory orders the threads of this process only.
  HostLocks(std::string directory, std::string prefix);
  HostLocks(const HostLocks&) = delete;
  HostLocks& operator=(const HostLocks&) = delete;

  // Holds one key, in this process and on the host, until it ends.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : thread_(std::move(other.thread_)), fd_(std::exchange(other.fd_, -1)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class HostLocks;
    Guard(KeyedMutex::Guard thread, int fd) : thread_(std::move(thread)), fd_(fd) {}

    KeyedMutex::Guard thread_;  // released after the destructor's body has closed the file
    int fd_;                    // the locked file; -1 when there is none
  };

  // Blocks until no other thread or process holds `key`. Errors: "failed to lock KEY: CAUSE"
  // when the lock folder or file cannot be made, opened or locked; nothing is held then.
  base::Result<Guard> Lock(std::string_view key);

  // The lock file of `key`; empty when locks are held in this process only.
  std::string PathOf(std::string_view key) const;

 private:
  const std::string directory;
  const std::string prefix;
  KeyedMutex threads;
};

// The folder of the lock files that belong to the database file `databasePath`: the path with
// ".locks" appended; empty for an in-memory database, which no other process can open.
std::string LockDirectoryOf(std::string_view databasePath);

}  // namespace tunnelsmith::core
