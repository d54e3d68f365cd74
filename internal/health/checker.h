// The checker of `serve`: a thread that runs one round right after it starts and then one every
// interval, never two at once and never on a request thread. Stop() makes a round in progress
// give up within a fraction of a second (its probes watch the stop flag) and ends the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tunnelsmith::health {

class Checker {
 public:
  // `round` runs on the checker's thread; it must give up soon once `stop` is set (the probes of
  // a Monitor built with the same flag do). `stop` must outlive the Checker.
  using Round = std::function<void()>;

  Checker(std::chrono::milliseconds interval, Round round, std::atomic<bool>& stop);
  // Stops the thread if it still runs.
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  void Start();
  // Sets the stop flag, wakes the thread and waits for it to end.
  void Stop();

 private:
  void Loop();

  const std::chrono::milliseconds interval_;
  const Round round_;
  std::atomic<bool>& stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

}  // namespace tunnelsmith::health
