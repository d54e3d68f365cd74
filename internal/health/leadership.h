// Leadership: which `serve` runs the health checks when several share one PostgreSQL store. The
// one that holds an advisory lock on a fixed key runs them; every other asks for the lock before
// each of its rounds, so when the holder dies (its session ends with it) another takes over within
// one interval. On SQLite every `serve` runs its own checks, as before.
#pragma once

#include <memory>
#include <optional>

#include "internal/db/store.h"

namespace tunnelsmith::health {

class Leadership {
 public:
  explicit Leadership(std::shared_ptr<db::Store> store);

  // Whether this process runs the round that is due: on SQLite always; on PostgreSQL while it
  // holds the lock, taken now when it is free. Logs "Health checks: this serve runs them" when
  // it takes the lock and "Health checks: this serve lost its turn: ..." when it loses it.
  bool Lead();

 private:
  std::shared_ptr<db::Store> store_;
  std::optional<db::AdvisoryLocks::Guard> held_;
};

}  // namespace tunnelsmith::health
