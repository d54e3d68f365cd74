#include "internal/health/monitor.h"

#include <algorithm>
#include <map>
#include <set>
#include <span>

#include <fmt/format.h>

#include "internal/base/json_text.h"
#include "internal/base/quote.h"
#include "internal/core/deploy.h"
#include "internal/db/connection.h"
#include "internal/db/database.h"
#include "internal/db/health_history.h"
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
  if (auto pruned = database_.DB->Transaction(
          [&](db::Tx& tx) { return db::PruneChecks(tx.connection(), cutoff); });
      !pruned) {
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
    TRY(db::AppendChecks(tx.connection(), checks));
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
  return db::ReadChecks(*database.DB, serviceID, since);
}

namespace {

int64_t Millis(const base::Time& t) { return t.UnixSeconds() * 1000 + t.Nanos() / 1000000; }
base::Time FromMillis(int64_t ms, int32_t extraNanos) {
  return base::Time::FromUnix(ms / 1000, static_cast<int32_t>(ms % 1000) * 1000000 + extraNanos);
}

// One service's day: its runs (a range of the runs read) and what is known before the slots.
struct Placed {
  size_t begin = 0;
  size_t end = 0;
  int64_t first = 0;                       // the earliest instant of the day its runs cover
  bool seen = false;                       // whether a run reaches into the day
  size_t lastRun = 0;                      // the last run that does
  std::optional<db::Check> lastBeforeEnd;  // when results later than the day's end exist
};

// The day's runs: a run's results are never further apart than a slot, so a run holds a result
// in every slot its span touches, and its state is seen there. Services come in the order their
// day begins, ties as read (newest service first, as a round stores them).
struct DayRuns {
  int64_t start = 0;
  int64_t end = 0;
  std::vector<db::HealthRun> runs;
  std::vector<Placed> services;

  size_t SlotOf(int64_t at) const {
    return static_cast<size_t>(
        std::min<int64_t>(Monitor::kSlots - 1, (at - start) / (Monitor::kSlotSeconds * 1000)));
  }
  int64_t From(const db::HealthRun& run) const { return std::max(Millis(run.First), start); }
  int64_t To(const db::HealthRun& run) const { return std::min(Millis(run.Last), end); }
  const std::string& LastState(const Placed& p) const {
    return p.lastBeforeEnd ? p.lastBeforeEnd->State : runs[p.lastRun].State;
  }
  const std::string& LastDetail(const Placed& p) const {
    return p.lastBeforeEnd ? p.lastBeforeEnd->Detail : runs[p.lastRun].Detail;
  }

  // Calls `slot(i, states)` for each slot in order with the distinct states seen in it, in the
  // order first seen; `states` is reused between calls.
  template <typename SlotFunction>
  void EachSlot(const Placed& p, std::vector<std::string_view>& states, SlotFunction slot) const {
    size_t current = 0;
    states.clear();
    for (size_t i = p.begin; i < p.end; ++i) {
      const db::HealthRun& run = runs[i];
      const int64_t from = From(run);
      const int64_t to = To(run);
      if (from > to) continue;
      for (size_t s = SlotOf(from); s <= SlotOf(to); ++s) {
        while (current < s) {
          slot(current++, states);
          states.clear();
        }
        if (std::ranges::find(states, std::string_view(run.State)) == states.end()) {
          states.push_back(run.State);
        }
      }
    }
    while (current < static_cast<size_t>(Monitor::kSlots)) {
      slot(current++, states);
      states.clear();
    }
  }
};

base::Result<DayRuns> ReadDay(const db::Database& database, base::Time until) {
  DayRuns day;
  day.end = Millis(until);
  day.start = day.end - Monitor::kSlots * Monitor::kSlotSeconds * 1000;
  auto runs = db::RunsSince(*database.DB, FromMillis(day.start, 0));
  if (!runs) return Fail(runs.error());
  day.runs = std::move(*runs);
  for (size_t i = 0; i < day.runs.size(); ++i) {
    const db::HealthRun& run = day.runs[i];
    const bool sameService = i > 0 && day.runs[i - 1].ServiceID == run.ServiceID;
    if (!sameService) {
      day.services.emplace_back();
      day.services.back().begin = i;
    }
    Placed& p = day.services.back();
    p.end = i + 1;
    const int64_t from = day.From(run);
    if (from > day.To(run)) continue;
    if (!p.seen) p.first = from;
    p.seen = true;
    p.lastRun = i;
    if (Millis(run.Last) > day.end) {
      // Results later than `until` (a clock ahead): the day ends with the last one before it.
      auto last = db::LastCheckUntil(*database.DB, run.ServiceID, FromMillis(day.end, 999999));
      if (!last) return Fail(last.error());
      p.lastBeforeEnd = std::move(*last);
    } else {
      p.lastBeforeEnd.reset();
    }
  }
  std::erase_if(day.services, [](const Placed& p) { return !p.seen; });
  std::ranges::stable_sort(day.services, {}, &Placed::first);
  return day;
}

}  // namespace

base::Result<std::vector<Monitor::Day>> Monitor::Days(const db::Database& database,
                                                      base::Time until) {
  auto day = ReadDay(database, until);
  if (!day) return Fail(day.error());
  std::vector<Day> days;
  days.reserve(day->services.size());
  std::vector<std::string_view> states;
  for (const Placed& p : day->services) {
    Day& d = days.emplace_back(Day{.Name = day->runs[p.begin].Name,
                                   .Slots = decltype(Day::Slots)(kSlots),
                                   .LastState = day->LastState(p),
                                   .LastDetail = day->LastDetail(p)});
    day->EachSlot(p, states, [&](size_t i, const std::vector<std::string_view>& seen) {
      d.Slots[i].assign(seen.begin(), seen.end());
    });
  }
  return days;
}

base::Result<std::string> Monitor::DaysJson(const db::Database& database, base::Time until,
                                            const std::function<bool(std::string_view)>& visible) {
  auto day = ReadDay(database, until);
  if (!day) return Fail(day.error());
  std::string out;
  out.reserve(2 + day->services.size() * 600);
  // Each state's JSON form, made once: at 10,000 services the object is 6 MB.
  std::vector<std::pair<std::string_view, std::string>> quoted;
  const auto quote = [&quoted](std::string_view state) -> const std::string& {
    for (const auto& [name, json] : quoted) {
      if (name == state) return json;
    }
    std::string json;
    base::AppendJsonString(json, state);
    return quoted.emplace_back(state, std::move(json)).second;
  };
  out += '{';
  std::vector<std::string_view> states;
  bool firstService = true;
  for (const Placed& p : day->services) {
    const std::string& name = day->runs[p.begin].Name;
    if (visible && !visible(name)) continue;
    if (!firstService) out += ',';
    firstService = false;
    base::AppendJsonString(out, name);
    out += ":{\"last\":{\"detail\":";
    base::AppendJsonString(out, day->LastDetail(p));
    out += ",\"state\":";
    out += quote(day->LastState(p));
    out += "},\"slots\":[";
    day->EachSlot(p, states, [&](size_t i, const std::vector<std::string_view>& seen) {
      if (i > 0) out += ',';
      out += '[';
      for (size_t j = 0; j < seen.size(); ++j) {
        if (j > 0) out += ',';
        out += quote(seen[j]);
      }
      out += ']';
    });
    out += "]}";
  }
  out += '}';
  return out;
}

}  // namespace tunnelsmith::health
