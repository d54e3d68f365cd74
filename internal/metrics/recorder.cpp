#include "internal/metrics/recorder.h"

#include <algorithm>

namespace tunnelsmith::metrics {
namespace {

// A registration or deployment pulls and starts frpc: seconds, sometimes minutes.
constexpr double kOperationBounds[] = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};
// A round probes every service, health.parallel at a time.
constexpr double kRoundBounds[] = {0.1, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600};

struct OperationName {
  std::string_view counter;
  std::string_view counterHelp;
  std::string_view histogram;
  std::string_view histogramHelp;
};
constexpr OperationName kOperationNames[] = {
    {"tunnelsmith_deployments_total", "Deployments through the API, by result.",
     "tunnelsmith_deployment_duration_seconds", "How long the deployments took."},
    {"tunnelsmith_deletions_total", "Deletions through the API, by result.",
     "tunnelsmith_deletion_duration_seconds", "How long the deletions took."},
    {"tunnelsmith_repairs_total", "Runs of the doctor's repairs through the API, by result.",
     "tunnelsmith_repair_duration_seconds", "How long the repairs took."},
    {"tunnelsmith_registrations_total", "Registrations from containers, by result.",
     "tunnelsmith_registration_duration_seconds", "How long the registrations took."},
};

}  // namespace

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()), counts_(bounds.size() + 1, 0) {}

void Histogram::Observe(double seconds) {
  const size_t bucket = static_cast<size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin());
  ++counts_[bucket];
  sum_ += seconds;
  ++count_;
}

void Histogram::Render(Exposition& out, std::string_view name,
                       std::initializer_list<Label> labels) const {
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  std::string bound;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    cumulative += counts_[i];
    bound.clear();
    AppendValue(bound, bounds_[i]);
    out.Sample(bucket, labels, {"le", bound}, static_cast<double>(cumulative));
  }
  out.Sample(bucket, labels, {"le", "+Inf"}, static_cast<double>(count_));
  out.Sample(std::string(name) + "_sum", labels, sum_);
  out.Sample(std::string(name) + "_count", labels, static_cast<double>(count_));
}

Recorder::Recorder() : rounds_(kRoundBounds) {
  for (size_t i = 0; i < std::size(kOperationNames); ++i) {
    operations_.push_back(Kind{.durations = Histogram(kOperationBounds)});
  }
}

void Recorder::RecordOperation(Operation operation, bool ok, std::chrono::duration<double> took) {
  std::lock_guard lock(mu_);
  Kind& kind = operations_[static_cast<size_t>(operation)];
  ++kind.results[ok ? 1 : 0];
  kind.durations.Observe(took.count());
}

void Recorder::RecordRound(std::chrono::duration<double> took,
                           std::span<const std::string> states) {
  std::lock_guard lock(mu_);
  rounds_.Observe(took.count());
  for (const std::string& state : states) ++probes_[state];
}

void Recorder::RecordRequest(std::string_view route, int status) {
  std::lock_guard lock(mu_);
  ++requests_[{std::string(route), status}];
}

void Recorder::Render(Exposition& out) const {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < operations_.size(); ++i) {
    const OperationName& names = kOperationNames[i];
    out.Family(names.counter, "counter", names.counterHelp);
    out.Sample(names.counter, {{"result", "success"}},
               static_cast<double>(operations_[i].results[1]));
    out.Sample(names.counter, {{"result", "failure"}},
               static_cast<double>(operations_[i].results[0]));
    out.Family(names.histogram, "histogram", names.histogramHelp);
    operations_[i].durations.Render(out, names.histogram, {});
  }
  out.Family("tunnelsmith_health_round_duration_seconds", "histogram",
             "How long the health rounds of this process took.");
  rounds_.Render(out, "tunnelsmith_health_round_duration_seconds", {});
  out.Family("tunnelsmith_health_probes_total", "counter",
             "Services checked by the health rounds of this process, by the state found.");
  for (const auto& [state, count] : probes_) {
    out.Sample("tunnelsmith_health_probes_total", {{"state", state}}, static_cast<double>(count));
  }
  out.Family("tunnelsmith_http_requests_total", "counter",
             "Requests answered, by the route that took them (\"none\" when no route did) and "
             "status.");
  std::string code;
  for (const auto& [key, count] : requests_) {
    code = std::to_string(key.second);
    out.Sample("tunnelsmith_http_requests_total",
               {{"route", key.first.empty() ? std::string_view("none") : key.first},
                {"code", code}},
               static_cast<double>(count));
  }
}

}  // namespace tunnelsmith::metrics
