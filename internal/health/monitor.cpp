#include "internal/health/monitor.h"

#include <algorithm>
#include <map>
#include <set>
#include <span>

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/core/deploy.h"
#include "internal/db/connection.h"
#include "internal/db/database.h"
#include "internal/db/service_projects.h"
#include "internal/db/service_protocols.h"
#include "internal/health/round.h"
#include "internal/health/routes.h"
#include "internal/log/logger.h"
#include "internal/routes/route_store.h"

namespace tunnelsmith::health {
namespace {

using base::Fail;

// Rows per INSERT: SQLite takes at most 32766 values in one statement.
constexpr size_t kBatch = 500;

template <typename R>
base::Status CreateInBatches(db::Tx& tx, std::vector<R>& records) {
  for (size_t from = 0; from < records.size(); from += kBatch) {
    const size_t n = std::min(kBatch, records.size() - from);
    TRY(tx.Create(std::span<R>(records.data() + from, n)));
  }
  return {};
}

}  // namespace

std::string TransitionText(const Transition& t) {
  return fmt::format("{} → {}: {}", t.oldState, t.newState, t.detail);
}

Monitor::Monitor(Settings settings, const db::Database& database,
                 std::shared_ptr<incus::Executor> executor, routes::RouteStore& routes,
                 std::string hostIP, const std::atomic<bool>* stop, std::unique_ptr<Probes> probes)
    : settings_(std::move(settings)),
      database_(database),
      routes_(routes),
      hostIP_(std::move(hostIP)),
      stop_(stop),
      executor_(executor),
      probes_(probes ? std::move(probes) : NewProbes(settings_, std::move(executor), stop)) {
  if (!settings_.webhook.empty()) {
    webhook_ = std::make_unique<Webhook>(settings_.webhook, settings_.timeout);
  }
}

Monitor::~Monitor() = default;

base::Status Monitor::Prepare() {
  std::lock_guard lock(prepareMutex_);
  if (prepared_) return {};
  TRY(database_.MigrateChecks());
  TRY(database_.IndexChecksByServiceAndTime());
  prepared_ = true;
  return {};
}

base::Result<std::vector<db::Service>> Monitor::Select(
    const std::vector<std::string>& names) const {
  auto all = database_.DB->Find<db::Service>({.order = "created_at DESC"});
  if (!all) return Fail(base::Wrap("failed to list services", all.error()));
  // The probes reach each container in its recorded project.
  auto projects = db::ServiceProjects(*database_.DB);
  if (!projects) return Fail(base::Wrap("failed to list services", projects.error()));
  if (!projects->empty()) {
    std::string current = "default";
    if (executor_) {
      if (auto project = executor_->CurrentProject(); project && !project->empty()) {
        current = *project;
      }
    }
    core::ApplyProjects(*all, *projects, current);
  }
  if (names.empty()) return std::move(*all);
  std::map<std::string, const db::Service*> byName;
  for (const db::Service& s : *all) byName.emplace(s.Name, &s);
  std::vector<db::Service> chosen;
  std::vector<std::string> unknown;
  std::set<std::string> seen;
  for (const std::string& name : names) {
    if (!seen.insert(name).second) continue;
    auto it = byName.find(name);
    if (it == byName.end()) {
      unknown.push_back(base::Quote(name));
    } else {
      chosen.push_back(*it->second);
    }
  }
  if (!unknown.empty()) {
    std::string list;
    for (const std::string& name : unknown) list += (list.empty() ? "" : ", ") + name;
    return Fail(fmt::format("unknown service{}: {}", unknown.size() > 1 ? "s" : "", list),
                base::ErrorKind::kNotFound);
  }
  return chosen;
}

base::Result<std::vector<Result>> Monitor::Run(const std::vector<db::Service>& services) {
  TRY(Prepare());
  // Read while the round's first probes run; the checks that reach their route wait for it.
  const RouteFile routes = RouteFile::LoadInBackground(routes_, settings_.timeout);
  auto protocols = db::ServiceProtocols(*database_.DB);
  if (!protocols) return Fail(base::Wrap("failed to list services", protocols.error()));
  // Options that cannot be read leave the middlewares out of the comparison rather than report
  // every protected service's route as wrong.
  const base::Result<std::map<uint64_t, routes::AccessOptions>> access =
      core::StoredAccess(*database_.DB);
  const RoundInput input{
      .settings = settings_,
      .probes = *probes_,
      .routes = routes,
      .hostIP = hostIP_,
      .backendURL = [this](int64_t port) { return routes_.BackendURL(port); },
      .stop = stop_,
      .access = access ? &*access : nullptr,
      .errorPageURL = routes_.ErrorPageURL(),
      .protocols = std::move(*protocols),
      .expectedEntry = [this](const routes::RouteSpec& r) { return routes_.ExpectedEntry(r); },
  };
  std::vector<Result> results = RunRound(services, input);
  if (stop_ != nullptr && stop_->load()) return std::vector<Result>();

  auto transitions = Store(results);
  if (!transitions) return Fail(base::Wrap("failed to store health results", transitions.error()));
  if (settings_.keepLatencies) {
    std::lock_guard lock(latencyMutex_);
    for (const Result& result : results) {
      if (result.latencyMs) {
        latencies_[result.serviceID] = *result.latencyMs;
      } else {
        latencies_.erase(result.serviceID);
      }
    }
  }
  for (const Transition& t : *transitions) {
    log::Printf("Health of {}: {}", t.name, TransitionText(t));
    if (webhook_ && t.oldState != kUnknown) webhook_->Notify(t);
  }

  const int64_t days = std::max(settings_.retentionDays, 1);
  const base::Time now = base::Time::Now();
  const base::Time cutoff =
      base::Time::FromUnix(now.UnixSeconds() - days * 86400, now.Nanos(), now.OffsetSeconds());
  if (auto pruned = database_.DB->DeleteWhere<db::Check>({"checked_at < ?", {cutoff}}); !pruned) {
    return Fail(base::Wrap("failed to prune old health results", pruned.error()));
  }
  return results;
}

std::unordered_map<uint64_t, uint64_t> Monitor::Latencies() const {
  std::lock_guard lock(latencyMutex_);
  return latencies_;
}

base::Result<std::vector<Transition>> Monitor::Store(std::vector<Result>& results) {
  std::vector<Transition> transitions;
  std::vector<Result> stored;
  base::Status written = database_.DB->Transaction([&](db::Tx& tx) -> base::Status {
    transitions.clear();
    stored.clear();
    // Read inside the writing transaction, so that two rounds at once (serve's and a `check`)
    // see each other's states and report each change once.
    auto current = tx.Find<db::Service>();
    if (!current) return Fail(current.error());
    std::map<uint64_t, const db::Service*> byID;
    for (const db::Service& s : *current) byID.emplace(s.ID, &s);

    std::vector<db::Check> checks;
    std::vector<db::Log> logs;
    // The services of each state and check time, written a batch at a time: one statement per
    // service made a round of 50,000 spend most of its own time preparing the same UPDATE.
    struct Outcome {
      std::string_view state;
      base::Time checkedAt;
      db::Value::List ids;
    };
    std::vector<Outcome> outcomes;  // a round has a few states and one time
    for (const Result& r : results) {
      auto it = byID.find(r.serviceID);
      if (it == byID.end()) continue;  // deleted during the round
      const db::Service& service = *it->second;
      auto outcome = std::ranges::find_if(outcomes, [&](const Outcome& o) {
        return o.state == r.state && o.checkedAt == r.checkedAt;
      });
      if (outcome == outcomes.end()) {
        outcomes.push_back({.state = r.state, .checkedAt = r.checkedAt, .ids = {}});
        outcome = std::prev(outcomes.end());
      }
      outcome->ids.emplace_back(r.serviceID);
      checks.push_back({.ServiceID = r.serviceID,
                        .CheckedAt = r.checkedAt,
                        .State = r.state,
                        .Detail = r.detail,
                        .LatencyMs = r.latencyMs});
      stored.push_back(r);
      const std::string old =
          service.FRPCStatus.empty() ? std::string(kUnknown) : service.FRPCStatus;
      if (old == r.state) continue;
      Transition t{.serviceID = r.serviceID,
                   .name = r.name,
                   .oldState = old,
                   .newState = r.state,
                   .detail = r.detail,
                   .time = r.checkedAt};
      logs.push_back({.ServiceID = r.serviceID,
                      .Action = std::string(db::kActionHealth),
                      .Status = std::string(r.state == kRunning ? db::kLogOk : db::kLogError),
                      .Message = TransitionText(t)});
      transitions.push_back(std::move(t));
    }
    for (Outcome& outcome : outcomes) {
      for (size_t from = 0; from < outcome.ids.size(); from += kBatch) {
        const size_t n = std::min(kBatch, outcome.ids.size() - from);
        db::Value::List batch(std::make_move_iterator(outcome.ids.begin() + from),
                              std::make_move_iterator(outcome.ids.begin() + from + n));
        // The record's UpdatedAt stays: it tells when the deployment last changed, not the check.
        TRY(tx.UpdateKeepingTime<db::Service>(
            {"id IN ?", {db::Value(std::move(batch))}},
            {{"f_rpc_status", std::string(outcome.state)}, {"last_check", outcome.checkedAt}}));
      }
    }
    TRY(CreateInBatches(tx, checks));
    TRY(CreateInBatches(tx, logs));
    return {};
  });
  if (!written) return Fail(written.error());
  results = std::move(stored);
  return transitions;
}

void Monitor::Flush() {
  if (webhook_) webhook_->Flush();
}

base::Result<std::vector<db::Check>> Monitor::History(const db::Database& database,
                                                      uint64_t serviceID, base::Time since) {
  return database.DB->Find<db::Check>(
      {.where = {"service_id = ? AND checked_at >= ?", {serviceID, since}},
       .order = "checked_at ASC,id ASC"});
}

base::Result<std::vector<Monitor::Day>> Monitor::Days(const db::Database& database,
                                                      base::Time until) {
  const auto millis = [](const base::Time& t) {
    return t.UnixSeconds() * 1000 + t.Nanos() / 1000000;
  };
  const int64_t end = millis(until);
  const int64_t start = end - kSlots * kSlotSeconds * 1000;
  const base::Time since = base::Time::FromUnix(until.UnixSeconds() - kSlots * kSlotSeconds,
                                                until.Nanos(), until.OffsetSeconds());
  std::vector<Day> days;
  std::map<uint64_t, size_t> indexOf;  // service id -> its day
  // In the order of the checked_at index: the window's rows only, and no sort.
  const std::string sql =
      "SELECT c.service_id, s.name, c.checked_at, c.state, c.detail FROM `checks` c "
      "JOIN `services` s ON s.id = c.service_id WHERE c.checked_at >= ? "
      "ORDER BY c.checked_at, c.id";
  const std::vector<db::Value> values = {db::Value(since)};
  const base::Status read = database.DB->WithConnection([&](db::Connection& c) -> base::Status {
    auto done = c.Exec(sql, values, [&](const db::Row& row) -> base::Status {
      const int64_t at = millis(base::Time::Parse(row.TextView(2)));
      if (at < start || at > end) return {};
      const auto [it, added] =
          indexOf.try_emplace(static_cast<uint64_t>(row.Integer(0)), days.size());
      if (added) {
        days.push_back(Day{.Name = row.Text(1),
                           .Slots = decltype(Day::Slots)(kSlots),
                           .LastState = {},
                           .LastDetail = {}});
      }
      Day& day = days[it->second];
      const size_t slot =
          static_cast<size_t>(std::min<int64_t>(kSlots - 1, (at - start) / (kSlotSeconds * 1000)));
      std::string state = row.Text(3);
      if (std::ranges::find(day.Slots[slot], state) == day.Slots[slot].end()) {
        day.Slots[slot].push_back(state);
      }
      day.LastState = std::move(state);
      day.LastDetail = row.Text(4);
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return {};
  });
  if (!read) return Fail(read.error());
  return days;
}

}  // namespace tunnelsmith::health
