// What the port guard's rejections may write: POST /frp/handler takes no credentials, so each
// rejection's log line and audit entry is bounded in size (outside texts are cut and quoted by
// the caller), the same text is written once per window, and at most a fixed number of texts
// per window; those beyond are counted, for one line when the next window opens.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

namespace tunnelsmith::web {

// Thread-safe.
class RejectionLog {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `perWindow` distinct messages are admitted in each `window`.
  RejectionLog(Clock::duration window, size_t perWindow);

  struct Decision {
    bool write = false;       // write this rejection's log line and audit entry
    uint64_t suppressed = 0;  // texts of the window that ended left out beyond its quota
  };

  // Whether the rejection described by `message` (already bounded in size) is written at `now`:
  // not when the same message was admitted in this window (a repeat) or the window's quota is
  // used up (counted). The first call of a new window hands over the count of the last one.
  Decision Admit(const std::string& message, Clock::time_point now);

 private:
  const Clock::duration window;
  const size_t perWindow;
  std::mutex mu;
  Clock::time_point windowStart{};          // guarded by mu
  bool started = false;                     // guarded by mu
  std::unordered_set<std::string> written;  // guarded by mu: the messages of this window
  uint64_t suppressed = 0;                  // guarded by mu: left out beyond the quota
};

}  // namespace tunnelsmith::web
