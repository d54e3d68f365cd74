// A round end to end, as `check` and the checker of `serve` run it: the services chosen, probed
// (round.h), the results stored (each service's FRPCStatus and LastCheck, and its history, see
// db/health_history.h),
// every change of state written as an audit entry and a log line and sent to the webhook, and
// results older than health.retention_days pruned.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/db/records.h"
#include "internal/health/probes.h"
#include "internal/health/state.h"
#include "internal/health/webhook.h"

namespace tunnelsmith::routes {
class RouteStore;
}  // namespace tunnelsmith::routes

namespace tunnelsmith::db {
struct Database;
}  // namespace tunnelsmith::db

namespace tunnelsmith::incus {
class Executor;
}  // namespace tunnelsmith::incus

namespace tunnelsmith::health {

class Monitor {
 public:
  // `database` and `routes` must outlive the Monitor. `stop`, when given, ends a round early
  // (its results are then dropped) and must outlive it too. `probes` replaces the real ones
  // (tests).
  Monitor(Settings settings, const db::Database& database,
          std::shared_ptr<incus::Executor> executor, routes::RouteStore& routes, std::string hostIP,
          const std::atomic<bool>* stop = nullptr, std::unique_ptr<Probes> probes = nullptr);
  ~Monitor();

  // Creates the history's tables when missing (converting an older `checks` table); done once,
  // retried after a failure.
  base::Status Prepare();

  // The stored services with these names, in the order given (duplicates once), or all of them
  // newest first when `names` is empty. Names that are not stored fail the whole call before
  // anything is checked: "unknown service: x" / "unknown services: x, y" (kNotFound).
  base::Result<std::vector<db::Service>> Select(const std::vector<std::string>& names) const;

  // Probes `services`, stores the results in one writing transaction (services deleted
  // meanwhile are left out), reports the changes of state and prunes old results. Returns the
  // stored results in the order given; an empty list when the round was stopped. Errors:
  // "failed to store health results: ..." and the like.
  base::Result<std::vector<Result>> Run(const std::vector<db::Service>& services);

  // The latency of each service's latest application probe in a round of this Monitor, by
  // service ID; services whose latest result had none are left out.
  std::unordered_map<uint64_t, uint64_t> Latencies() const;

  // Waits until the webhook has sent (or given up) every notification so far.
  void Flush();

  // The results of one service since `since`, oldest first.
  static base::Result<std::vector<db::Check>> History(const db::Database& database,
                                                      uint64_t serviceID, base::Time since);

  // Every service's results of the day that ends at `until`, as the landing page draws them:
  // per half-hour slot (kSlots of them, the last ending at `until`) the states seen in it, and
  // the last result of the day. Services without results that day are left out; the rest come
  // in the order their day begins (ties: newest service first). Read from the runs of one state,
  // not the results.
  static constexpr int kSlots = 48;
  static constexpr int64_t kSlotSeconds = 30 * 60;
  struct Day {
    std::string Name;
    std::vector<std::vector<std::string>> Slots;  // kSlots lists of distinct states, in order seen
    std::string LastState;
    std::string LastDetail;
  };
  static base::Result<std::vector<Day>> Days(const db::Database& database, base::Time until);
  // The same days as the JSON object of GET /api/history's "services" ({"NAME":{"last":{"detail":
  // D,"state":S},"slots":[[STATE,...],...]},...}), written as they are worked out, for the
  // services whose name `visible` accepts (all when it is empty).
  static base::Result<std::string> DaysJson(
      const db::Database& database, base::Time until,
      const std::function<bool(std::string_view name)>& visible = nullptr);

 private:
  base::Result<std::vector<Transition>> Store(std::vector<Result>& results);

  const Settings settings_;
  const db::Database& database_;
  routes::RouteStore& routes_;
  const std::string hostIP_;
  const std::atomic<bool>* stop_;
  std::shared_ptr<incus::Executor> executor_;  // for the client's current project; may be null
  std::unique_ptr<Probes> probes_;
  std::unique_ptr<Webhook> webhook_;  // only when health.webhook is set
  std::mutex prepareMutex_;
  bool prepared_ = false;  // guarded by prepareMutex_
  mutable std::mutex latencyMutex_;
  std::unordered_map<uint64_t, uint64_t> latencies_;  // guarded by latencyMutex_
};

// "OLD → NEW: detail", the message of a transition's audit entry and log line.
std::string TransitionText(const Transition& transition);

}  // namespace tunnelsmith::health
