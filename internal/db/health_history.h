// The health history in the form it is read: `health_results` holds one row per result keyed by
// (service_id, at, nanos, seq) with the state as a small code of `health_states`, and
// `health_runs` holds each service's runs of one state, so that the bars of a day are drawn from
// a few rows per service instead of every result. The tables are made on first use; a store with
// the older `checks` table (one row per result, three indexes) is converted then.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/records.h"

namespace tunnelsmith::db {

class Connection;
class Store;

// The longest gap between two results of one run, in milliseconds: a result further from the
// last one of its service starts a run of its own even when its state is the same. With gaps no
// longer than a half-hour slot, every slot that a run's span touches holds one of its results.
inline constexpr int64_t kRunGapMs = 30 * 60 * 1000;

// Creates the history's tables when missing and converts an older `checks` table into them,
// then drops it: a few hundred services (at most about 50,000 results) in each writing
// transaction, so that other writers are held up for one batch at a time. The file is not
// vacuumed; the old table's pages are reused as the history grows. Safe to call again, also
// after a conversion that stopped part-way.
base::Status MigrateHealthHistory(Connection& c);

// Stores `checks` (each with its ServiceID, CheckedAt, State, Detail, LatencyMs), keeping the
// runs right also for a result older than its service's latest. Must run inside a writing
// transaction on `c`.
base::Status AppendChecks(Connection& c, std::span<const Check> checks);

// The results of one service at or after `since`, oldest first.
base::Result<std::vector<Check>> ReadChecks(Store& store, uint64_t serviceID, base::Time since);

// One service's run of results in one state: its first and last result and the last's detail.
struct HealthRun {
  uint64_t ServiceID = 0;
  std::string Name{};  // the service's
  base::Time First{};
  base::Time Last{};
  std::string State{};
  std::string Detail{};
};

// The runs of stored services that end at or after `since`, grouped by service (services in
// the order of `check` without names: newest first), each service's runs oldest first.
base::Result<std::vector<HealthRun>> RunsSince(Store& store, base::Time since);

// The latest result of `serviceID` at or before `until`; nullopt when it has none.
base::Result<std::optional<Check>> LastCheckUntil(Store& store, uint64_t serviceID,
                                                  base::Time until);

// The time of the latest result of `serviceID` in `state`; nullopt when it has none.
base::Result<std::optional<base::Time>> LastCheckInState(Store& store, uint64_t serviceID,
                                                         const std::string& state);

// Removes the results older than `cutoff` and the runs left without results. Must run inside a
// writing transaction on `c`.
base::Status PruneChecks(Connection& c, base::Time cutoff);

}  // namespace tunnelsmith::db
