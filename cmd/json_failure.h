// Failures of a command that promises one JSON document on standard output (--json): the fatal
// line still goes to standard error, and standard output gets {"error":"MESSAGE","success":false}.
#pragma once

namespace tunnelsmith::cmd {

// With `on`, a fatal line from here on also prints the error document; without, no longer (once
// the command has written its own document).
void FailuresAsJson(bool on);

}  // namespace tunnelsmith::cmd
