// Mutual exclusion per key: one lock for each service name, one for each container, made when
// first wanted and dropped when nobody holds or waits for it any more.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tunnelsmith::core {

class KeyedMutex {
  struct Entry {
    std::mutex mutex;
    int users = 0;  // holders and waiters; guarded by KeyedMutex::mutex_
  };
  using Entries = std::map<std::string, std::unique_ptr<Entry>, std::less<>>;

 public:
  // Holds one key from Lock until it ends.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(other.owner_), entry_(other.entry_) {
      other.owner_ = nullptr;
    }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->Unlock(entry_);
    }

   private:
    friend class KeyedMutex;
    Guard(KeyedMutex* owner, Entries::iterator entry) : owner_(owner), entry_(entry) {}

    KeyedMutex* owner_;
    Entries::iterator entry_;
  };

  KeyedMutex() = default;
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  // Blocks until no other guard holds `key`.
  [[nodiscard]] Guard Lock(std::string_view key);

 private:
  void Unlock(Entries::iterator entry);

  std::mutex mutex_;
  Entries entries_;  // guarded by mutex_
};

}  // namespace tunnelsmith::core
