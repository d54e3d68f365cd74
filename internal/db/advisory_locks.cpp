#include "internal/db/advisory_locks.h"

#include <fmt/format.h>

#include <thread>
#include <vector>

namespace tunnelsmith::db {

using base::Result;
using base::Status;

AdvisoryLocks::AdvisoryLocks(std::function<Result<Connection>()> open) : open_(std::move(open)) {}

Status AdvisoryLocks::connected() {
  if (connection_ && !connection_->Broken()) return {};
  connection_.reset();
  Result<Connection> opened = open_();
  if (!opened) return std::unexpected(opened.error());
  connection_ = std::move(*opened);
  // A new session holds none of the old one's locks: take them again.
  for (auto it = held_.begin(); it != held_.end();) {
    bool got = false;
    const std::vector<Value> values = {Value(it->first)};
    auto asked = connection_->Exec("SELECT pg_try_advisory_lock(?)", values,
                                   [&](const Row& row) -> Status {
                                     got = row.Integer(0) != 0;
                                     return {};
                                   });
    if (!asked) return std::unexpected(asked.error());
    it = got ? std::next(it) : held_.erase(it);
  }
  return {};
}

Result<bool> AdvisoryLocks::tryLocked(int64_t key) {
  TRY(connected());
  if (auto it = held_.find(key); it != held_.end()) {
    ++it->second;
    return true;
  }
  bool got = false;
  const std::vector<Value> values = {Value(key)};
  auto asked = connection_->Exec("SELECT pg_try_advisory_lock(?)", values,
                                 [&](const Row& row) -> Status {
                                   got = row.Integer(0) != 0;
                                   return {};
                                 });
  if (!asked) {
    // Once more on a new connection when this one was lost.
    if (!connection_->Broken()) return std::unexpected(asked.error());
    TRY(connected());
    asked = connection_->Exec("SELECT pg_try_advisory_lock(?)", values,
                              [&](const Row& row) -> Status {
                                got = row.Integer(0) != 0;
                                return {};
                              });
    if (!asked) return std::unexpected(asked.error());
  }
  if (got) held_[key] = 1;
  return got;
}

Result<AdvisoryLocks::Guard> AdvisoryLocks::Lock(int64_t key) {
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      Result<bool> got = tryLocked(key);
      if (!got) return std::unexpected(got.error());
      if (*got) return Guard(this, key);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

Result<std::optional<AdvisoryLocks::Guard>> AdvisoryLocks::TryLock(int64_t key) {
  std::lock_guard lock(mutex_);
  Result<bool> got = tryLocked(key);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::optional<Guard>();
  return std::optional<Guard>(Guard(this, key));
}

bool AdvisoryLocks::Verify() {
  std::lock_guard lock(mutex_);
  const size_t before = held_.size();
  if (connection_ && !connection_->Broken()) {
    // Broken() only knows what the last statement saw; ask.
    if (connection_->Control("SELECT 1")) return true;
  }
  if (!connected()) return false;
  return held_.size() == before;
}

void AdvisoryLocks::Unlock(int64_t key) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(key);
  if (it == held_.end()) return;  // lost with a connection
  if (--it->second > 0) return;
  held_.erase(it);
  if (!connection_ || connection_->Broken()) return;
  const std::vector<Value> values = {Value(key)};
  // A failure leaves the lock to the session's end; the connection is made again then.
  if (!connection_->Exec("SELECT pg_advisory_unlock(?)", values)) connection_.reset();
}

}  // namespace tunnelsmith::db
