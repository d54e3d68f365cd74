#include "internal/health/leadership.h"

#include "internal/db/dialect.h"
#include "internal/log/logger.h"

namespace tunnelsmith::health {

Leadership::Leadership(std::shared_ptr<db::Store> store) : store_(std::move(store)) {}

bool Leadership::Lead() {
  if (store_->driver() != db::Driver::kPostgres) return true;
  db::AdvisoryLocks& locks = store_->advisoryLocks();
  if (held_) {
    if (locks.Verify()) return true;
    held_.reset();
    log::Print("Health checks: this serve lost its turn: its connection to the database was lost");
  }
  auto got = locks.TryLock(db::AdvisoryKey("tunnelsmith health checker"));
  if (!got) {
    log::Printf("Health check failed: {}", got.error().message());
    return false;
  }
  if (!got->has_value()) return false;
  held_.emplace(std::move(**got));
  log::Print("Health checks: this serve runs them");
  return true;
}

}  // namespace tunnelsmith::health
