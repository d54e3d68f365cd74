// Orderly ends on SIGINT and SIGTERM (Ctrl+C, systemctl stop) for commands whose work must not be
// cut off half-way: a deployment that is killed between taking a port and storing its record
// leaves the port taken for nobody.
#pragma once

#include <csignal>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tunnelsmith::cmd {

// While it lives, SIGINT and SIGTERM no longer end the process. The first one calls `onFirst`
// with the signal's name ("SIGINT", "SIGTERM") on a thread of its own, so that the command can
// wind down; a second one ends the process at once, with the status of death by that signal.
// Create it on the main thread before any other thread starts (the signals are blocked in
// every thread that it precedes, and taken only by its own); only one may live at a time.
// Programs started meanwhile get the signals' default handling back from the executor.
class InterruptGuard {
 public:
  explicit InterruptGuard(std::function<void(std::string_view signal)> onFirst);
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  void Watch();

  std::function<void(std::string_view)> onFirst_;
  int signals_ = -1;  // signalfd for SIGINT and SIGTERM
  int stop_ = -1;     // eventfd that ends the watch
  std::thread watcher_;
};

// While it lives, SIGINT and SIGTERM first remove `files` and then the folder `folder` (what is
// not there yet is skipped), then end the process as the signal would: for a command whose output
// is of no use when cut short (backup). The removals run in a signal handler, on paths prepared
// before, with nothing but unlink and rmdir; the process must have no other thread. Only one may
// live at a time, and not beside an InterruptGuard.
class RemoveOnInterrupt {
 public:
  RemoveOnInterrupt(std::vector<std::string> files, std::string folder);
  ~RemoveOnInterrupt();
  RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
  RemoveOnInterrupt& operator=(const RemoveOnInterrupt&) = delete;

 private:
  std::vector<std::string> files_;
  std::string folder_;
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
};

}  // namespace tunnelsmith::cmd
