// The doctor's run as the `doctor` command makes it, for the commands that end with a repair.
#pragma once

#include <string_view>

#include "internal/config/config.h"

namespace tunnelsmith::cmd {

// Examines (and with `fix` repairs, then examines again) and prints the report as text or, with
// `json`, as one JSON document whose first members are `jsonHead` ("\"key\":value,..." of the
// caller, when not empty) and then "findings"; returns whether inconsistencies remain. A failure
// to read logs "Failed to check for inconsistencies: ..." and ends the process with status 1.
bool RunDoctor(const config::Config& config, bool fix, bool json, std::string_view jsonHead = {});

}  // namespace tunnelsmith::cmd
