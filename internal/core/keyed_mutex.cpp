#include "internal/core/keyed_mutex.h"

namespace tunnelsmith::core {

KeyedMutex::Guard KeyedMutex::Lock(std::string_view key) {
  Entries::iterator entry;
  {
    std::lock_guard lock(mutex_);
    entry = entries_.find(key);
    if (entry == entries_.end()) {
      entry = entries_.emplace(std::string(key), std::make_unique<Entry>()).first;
    }
    // Counted before waiting, so the entry (and the map node the iterator names) outlives every
    // waiter.
    ++entry->second->users;
  }
  entry->second->mutex.lock();
  return Guard(this, entry);
}

void KeyedMutex::Unlock(Entries::iterator entry) {
  entry->second->mutex.unlock();
  std::lock_guard lock(mutex_);
  if (--entry->second->users == 0) entries_.erase(entry);
}

}  // namespace tunnelsmith::core
