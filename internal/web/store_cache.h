// A reply built from the store, kept until the store commits again: the database file's change
// counter (db::ChangeCounter) tells that with one read of four bytes, so a poll while nothing
// changed costs no statement. Only while the statement trace is off (database.trace false): with
// it on, every request's statements are read and traced as they always were. Where the counter
// tells nothing (a file in WAL mode), every call builds afresh too. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/db/store.h"

namespace tunnelsmith::web {

class StoreCache {
 public:
  // `store`: the store whose counter tells (db::ChangeCounter); without one, every call builds.
  explicit StoreCache(std::shared_ptr<db::Store> store) : store_(std::move(store)) {}
  // `path`: an SQLite file whose counter tells.
  explicit StoreCache(std::string path) : path_(std::move(path)) {}

  // The body `build` made at the store's current state: the kept one when nothing was committed
  // since it was built (the counter is the same before and after the build), else a new one.
  base::Result<std::shared_ptr<const std::string>> Get(
      const std::function<base::Result<std::string>()>& build);

 private:
  // The counter now: the store's, or the file's.
  std::optional<uint32_t> counter() const;

  const std::shared_ptr<db::Store> store_;
  const std::string path_;
  std::mutex mu_;
  uint32_t counter_ = 0;                      // guarded by mu_
  std::shared_ptr<const std::string> body_;  // guarded by mu_; null until one is kept
};

}  // namespace tunnelsmith::web
