// AdvisoryLocks: PostgreSQL's session-level advisory locks, which every process on one database
// sees, held on one connection of their own per store, so that the locks of processes on several
// hosts exclude each other as flocks do on one host. A process that dies, or whose connection is
// lost, gives up all of its locks at once. Not traced: taking a lock sends no statement of the
// store's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/db/connection.h"

namespace tunnelsmith::db {

class AdvisoryLocks {
 public:
  // Holds one key until it ends.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_(other.key_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->Unlock(key_);
    }

   private:
    friend class AdvisoryLocks;
    Guard(AdvisoryLocks* owner, int64_t key) : owner_(owner), key_(key) {}
    AdvisoryLocks* owner_;
    int64_t key_;
  };

  // `open` makes the connection (again, after a loss).
  explicit AdvisoryLocks(std::function<base::Result<Connection>()> open);
  AdvisoryLocks(const AdvisoryLocks&) = delete;
  AdvisoryLocks& operator=(const AdvisoryLocks&) = delete;

  // Blocks until this process holds `key` (AdvisoryKey of a text), asking again every few
  // milliseconds up to every 100 ms while another process holds it. The threads of this process
  // must exclude each other on the key beforehand (a session holds its advisory locks for all of
  // its threads). Errors: the connection cannot be made or the server does not answer.
  [[nodiscard]] base::Result<Guard> Lock(int64_t key);
  // The same, but returns nothing at once when another process holds `key`.
  [[nodiscard]] base::Result<std::optional<Guard>> TryLock(int64_t key);

  // Whether the connection that holds the locks still answers; when it was lost, makes a new one
  // and takes the held keys again. Returns false when a held key could not be taken again (it
  // is then dropped: another process may hold it now).
  bool Verify();

 private:
  base::Result<bool> tryLocked(int64_t key);  // with mutex_ held
  base::Status connected();                    // with mutex_ held
  void Unlock(int64_t key);

  const std::function<base::Result<Connection>()> open_;
  std::mutex mutex_;
  std::optional<Connection> connection_;  // guarded by mutex_
  std::map<int64_t, int> held_;           // guarded by mutex_: key -> times taken
};

}  // namespace tunnelsmith::db
