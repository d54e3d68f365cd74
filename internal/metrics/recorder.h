// What `serve` counts while it runs, for GET /metrics: deployments, deletions, repairs and
// registrations by result with their durations, the health rounds with their probes by outcome,
// and the requests by route and status. Thread-safe; every counter starts at zero with the
// process.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/metrics/exposition.h"

namespace tunnelsmith::metrics {

// Observations counted into buckets with upper bounds `bounds` (seconds, ascending; +Inf is
// added), with their sum and count.
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds);
  void Observe(double seconds);
  // The bucket, _sum and _count samples of the family `name`, under `labels`.
  void Render(Exposition& out, std::string_view name, std::initializer_list<Label> labels) const;

 private:
  std::vector<double> bounds_;
  std::vector<uint64_t> counts_;  // per bound, not cumulative; one more for +Inf
  double sum_ = 0;
  uint64_t count_ = 0;
};

class Recorder {
 public:
  enum class Operation { kDeployment, kDeletion, kRepair, kRegistration };

  Recorder();

  // One operation of this process ended, successfully or not, after `took`.
  void RecordOperation(Operation operation, bool ok, std::chrono::duration<double> took);
  // A health round ended after `took` with these results' states.
  void RecordRound(std::chrono::duration<double> took, std::span<const std::string> states);
  // A reply went out; `route` is the pattern that took the request, "" for none.
  void RecordRequest(std::string_view route, int status);

  // The families above, each with its HELP and TYPE lines.
  void Render(Exposition& out) const;

 private:
  struct Kind {
    std::array<uint64_t, 2> results{};  // failure, success
    Histogram durations;
  };
  mutable std::mutex mu_;
  std::vector<Kind> operations_;             // guarded by mu_, by Operation
  Histogram rounds_;                          // guarded by mu_
  std::map<std::string, uint64_t> probes_;    // guarded by mu_: by state
  std::map<std::pair<std::string, int>, uint64_t> requests_;  // guarded by mu_
};

// Records one operation when it goes out of scope, with its duration since construction; it
// succeeded when `status` (an HTTP status that the operation's reply fills in) is below 400 by
// then. A null recorder records nothing.
class OperationScope {
 public:
  OperationScope(Recorder* recorder, Recorder::Operation operation, const int& status)
      : recorder_(recorder),
        operation_(operation),
        status_(status),
        start_(std::chrono::steady_clock::now()) {}
  ~OperationScope() {
    if (recorder_ == nullptr) return;
    recorder_->RecordOperation(operation_, status_ < 400,
                               std::chrono::steady_clock::now() - start_);
  }
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

 private:
  Recorder* recorder_;
  Recorder::Operation operation_;
  const int& status_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace tunnelsmith::metrics
