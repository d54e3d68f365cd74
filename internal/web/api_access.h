// Who may use the management API: the throttle that slows down clients presenting wrong tokens,
// keyed by client address (client_address.h). The token look-up itself is in internal/db/tokens.h.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tunnelsmith::web {

// Failed attempts per client address: the first kFreeFailures within kWindow cost nothing, each
// further one waits longer (250 ms, doubling, at most 8 s) before its answer. A success from the
// address forgets its failures. Thread-safe.
class AuthThrottle {
 public:
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::minutes kWindow{15};

  virtual ~AuthThrottle() = default;
  // Counts a failure of `address` and returns how long its answer should wait.
  virtual std::chrono::milliseconds Failed(const std::string& address) = 0;
  virtual void Succeeded(const std::string& address) = 0;
};

std::shared_ptr<AuthThrottle> NewAuthThrottle();

// The delay of the `failures`-th failure within the window (1 for the first).
std::chrono::milliseconds ThrottleDelay(int failures);

}  // namespace tunnelsmith::web
