// Reading a whole file into memory.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tunnelsmith::base {

// The rest of the open file `fd`, read to its end; `path` names it in errors ("read PATH:
// REASON"). The descriptor stays open.
Result<std::string> ReadAll(int fd, const std::string& path);

// The whole file at `path`. Errors: "read PATH: REASON", also when it cannot be opened.
Result<std::string> ReadFile(const std::string& path);

}  // namespace tunnelsmith::base
