/*
 * Runs a headless Chromium once per call and hands back the finished process result. Both public
 * helpers only add their own switches and share one function that builds the command line.
 */
#include "tests/support/browser.h"

#include <unistd.h>

#include <vector>

#include "tests/support/temp_dir.h"

namespace tunnelsmith::testing {
namespace {

constexpr char kChromium[] = "/usr/bin/chromium";

ProcessResult RunChromium(const std::string& url, const std::vector<std::string>& extra,
                          int virtual_ms = 5000) {
  // Stays in scope until RunProcess has returned, so the browser has its profile directory for the
  // whole run.
  TempDir profile;
  std::vector<std::string> argv = {kChromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--hide-scrollbars",
                                   "--user-data-dir=" + profile.path(),
                                   "--virtual-time-budget=" + std::to_string(virtual_ms)};
  // The caller's switches go in before the URL, which is the last argument.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  return RunProcess(argv);
}

}  // namespace

// Checks for execute permission as well as existence, so tests can ask before they start the
// browser.
bool HaveChromium() { return ::access(kChromium, X_OK) == 0; }

ProcessResult DumpDom(const std::string& url, int virtual_ms) {
  return RunChromium(url, {"--dump-dom"}, virtual_ms);
}

ProcessResult Screenshot(const std::string& url, const std::string& png_path, int width,
                         int height) {
  // Passes no time budget, so the default of 5000 ms of virtual time applies before the picture is
  // taken.
  return RunChromium(url, {"--window-size=" + std::to_string(width) + "," + std::to_string(height),
                           "--screenshot=" + png_path});
}

}  // namespace tunnelsmith::testing
