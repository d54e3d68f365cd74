// Orderly ends on SIGINT and SIGTERM (Ctrl+C, systemctl stop) for commands whose work must not be
// cut off half-way: a deployment that is killed between taking a port and storing its record
// leaves the port taken for nobody.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

namespace tunnelsmith::cmd {

// While it lives, SIGINT and SIGTERM no longer end the process. The first one calls `onFirst`
// with the signal's name ("SIGINT", "SIGTERM") on a thread of its own, so that the command can
// wind down; a second one calls `onSecond` (which kills what the process started: the container
// commands still running, see Executor::KillRunning) and ends the process at once, with the status
// of death by that signal.
// Create it on the main thread before any other thread starts (the signals are blocked in
// every thread that it precedes, and taken only by its own); only one may live at a time.
// Programs started meanwhile get the signals' default handling back from the executor.
class InterruptGuard {
 public:
  explicit InterruptGuard(std::function<void(std::string_view signal)> onFirst,
                          std::function<void()> onSecond = {});
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  void Watch();

  std::function<void(std::string_view)> onFirst_;
  std::function<void()> onSecond_;
  int signals_ = -1;  // signalfd for SIGINT and SIGTERM
  int stop_ = -1;     // eventfd that ends the watch
  std::thread watcher_;
};

}  // namespace tunnelsmith::cmd
