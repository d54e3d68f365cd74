// No test reads a configuration installed on the machine that runs it: the configuration search's
// system folder points below a root that does not exist, for this process and every program it
// starts. A test that wants the system folder points the variable at a folder of its own.
#include <cstdlib>

#include "internal/config/config.h"

namespace {

[[maybe_unused]] const bool kNoInstalledConfiguration = [] {
  ::setenv(tunnelsmith::config::kTestRootVariable, "/nonexistent/tunnelsmith-test-root", 1);
  return true;
}();

}  // namespace
