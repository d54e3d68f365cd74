#include "internal/web/api_access.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace tunnelsmith::web {
namespace {

class MemoryThrottle final : public AuthThrottle {
 public:
  std::chrono::milliseconds Failed(const std::string& address) override {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    // Addresses whose failures are all older than the window are forgotten now and then, so
    // that many addresses cannot make the table grow without end.
    if (entries_.size() > 10000) {
      std::erase_if(entries_, [&](const auto& e) { return now - e.second.last > kWindow; });
    }
    Entry& e = entries_[address];
    if (now - e.last > kWindow) e.failures = 0;
    e.last = now;
    ++e.failures;
    return ThrottleDelay(e.failures);
  }

  void Succeeded(const std::string& address) override {
    std::lock_guard lock(mu_);
    entries_.erase(address);
  }

 private:
  struct Entry {
    int failures = 0;
    std::chrono::steady_clock::time_point last{};
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<AuthThrottle> NewAuthThrottle() { return std::make_shared<MemoryThrottle>(); }

std::chrono::milliseconds ThrottleDelay(int failures) {
  if (failures <= AuthThrottle::kFreeFailures) return std::chrono::milliseconds(0);
  const int doublings = std::min(failures - AuthThrottle::kFreeFailures - 1, 5);
  return std::chrono::milliseconds(250LL << doublings);
}

}  // namespace tunnelsmith::web
