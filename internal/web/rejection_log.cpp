#include "internal/web/rejection_log.h"

namespace tunnelsmith::web {

RejectionLog::RejectionLog(Clock::duration window, size_t perWindow)
    : window(window), perWindow(perWindow) {}

RejectionLog::Decision RejectionLog::Admit(const std::string& message, Clock::time_point now) {
  std::lock_guard lock(mu);
  Decision decision;
  if (!started || now - windowStart >= window) {
    decision.suppressed = suppressed;
    started = true;
    windowStart = now;
    written.clear();
    suppressed = 0;
  }
  if (written.contains(message)) return decision;
  if (written.size() >= perWindow) {
    ++suppressed;
    return decision;
  }
  written.insert(message);
  decision.write = true;
  return decision;
}

}  // namespace tunnelsmith::web
