// Notifications of changes between two known states, POSTed as JSON to health.webhook. Sending
// happens on a thread of its own, so a slow or dead receiver never holds up a round: each
// notification gets a short time-out and at most three retries, and a failure is logged.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "internal/health/state.h"

namespace tunnelsmith::health {

// {"service":"shop","old_state":"running","new_state":"tunnel_down","detail":"...",
//  "time":"2025-03-04T05:06:07+01:00"}: the keys in this order, the time in RFC 3339.
std::string WebhookBody(const Transition& transition);

class Webhook {
 public:
  // Attempts after the first one, and the waits before them.
  static constexpr int kRetries = 3;

  // `url` receives the notifications; each attempt ends after `timeout`.
  Webhook(std::string url, std::chrono::milliseconds timeout,
          std::chrono::milliseconds firstBackoff = std::chrono::milliseconds(500));
  // Stops at once: an attempt in progress ends within a fraction of a second, notifications not
  // sent yet are dropped with one log line.
  ~Webhook();
  Webhook(const Webhook&) = delete;
  Webhook& operator=(const Webhook&) = delete;

  // Queues one notification. Beyond kMaxQueued waiting ones, the oldest is dropped (logged).
  void Notify(const Transition& transition);
  // Waits until every queued notification has been sent or given up.
  void Flush();

  static constexpr size_t kMaxQueued = 10000;

 private:
  void Run();
  // One notification with its retries; false when it was given up.
  bool Deliver(const Transition& transition);

  const std::string url_;  // never logged: it may carry a secret
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds firstBackoff_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Transition> queue_;   // guarded by mu_
  bool busy_ = false;              // guarded by mu_: a notification is being delivered
  bool stopping_ = false;          // guarded by mu_
  std::atomic<bool> stop_{false};  // the same, for attempts in progress
  std::thread thread_;             // guarded by mu_: started by the first Notify
};

}  // namespace tunnelsmith::health
