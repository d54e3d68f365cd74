#include "internal/health/checker.h"

namespace tunnelsmith::health {

Checker::Checker(std::chrono::milliseconds interval, Round round, std::atomic<bool>& stop)
    : interval_(interval), round_(std::move(round)), stop_(stop) {}

Checker::~Checker() { Stop(); }

void Checker::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Loop(); });
}

void Checker::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Checker::Loop() {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, next, [this] { return stop_.load(); })) return;
    }
    // The next round is due one interval after this one began, or at once when this one took
    // longer than that.
    next = std::chrono::steady_clock::now() + interval_;
    round_();
  }
}

}  // namespace tunnelsmith::health
