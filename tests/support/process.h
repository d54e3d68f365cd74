// Runs a program as a child process for end-to-end tests and collects what it wrote.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tunnelsmith::testing {

struct ProcessOptions {
  std::string cwd;                                       // empty: the test's working directory
  std::vector<std::pair<std::string, std::string>> env;  // set (or replace) these variables
  std::vector<std::string> unset;                        // remove these variables
  std::string stdin_text;                                // fed to standard input, then closed
};

struct ProcessResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or 128 + signal number
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs the built tunnelsmith executable with `args`.
ProcessResult RunTunnelsmith(const std::vector<std::string>& args,
                             const ProcessOptions& options = {});

// The path of the built tunnelsmith executable.
std::string TunnelsmithBinary();

// The tests/ folder of the source tree (fixtures live there).
std::string TestsDir();

// Log lines carry a time prefix "YYYY/MM/DD HH:MM:SS "; this removes it from every line.
std::string StripLogTimes(const std::string& text);

// The output without the entries of the statement trace (a line with the time, then the
// statement's line).
std::string WithoutTrace(const std::string& out);

// The processes alive now (zombies left out), with their command lines and environments as /proc
// holds them (NUL after each part); one that ends while it is read is left out.
struct ProcessView {
  std::string pid;
  std::string cmdline;
  std::string environ;
};
std::vector<ProcessView> LiveProcesses();

}  // namespace tunnelsmith::testing
