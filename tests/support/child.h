// A long-running child process for end-to-end tests (the `serve` command): started with its
// outputs on pipes, read until an expected text appears, killed when the guard ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"

namespace tunnelsmith::testing {

class Child {
 public:
  // Starts `argv` (found on PATH when it has no slash). Throws when it cannot be started.
  explicit Child(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  // Kills the child if it still runs and reaps it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads both outputs until `text` has appeared on standard error (or output); returns all of
  // that stream so far. Throws when the child ends first or nothing comes within 30 s.
  std::string WaitForErr(std::string_view text);
  std::string WaitForOut(std::string_view text);

  // Waits for the child to end and collects the rest of its outputs; returns the exit status
  // (128 + signal number when a signal ended it).
  int Wait();

  // Sends `signal` to the child while it runs.
  void Signal(int signal) const;

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  std::string WaitFor(const std::string& stream, std::string_view text);
  bool Pump(int timeout_ms);  // reads what is available; false when both pipes are closed

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int status_ = -1;
  std::string out_;
  std::string err_;
};

// The command line that runs the built tunnelsmith with `args`.
std::vector<std::string> TunnelsmithArgv(const std::vector<std::string>& args);

}  // namespace tunnelsmith::testing
