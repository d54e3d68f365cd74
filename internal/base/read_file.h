// Reading a whole file into memory.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tunnelsmith::base {

// The rest of the open file `fd`, read to its end; `path` names it in errors ("read PATH:
// REASON"). The descriptor stays open.
Result<std::string> ReadAll(int fd, const std::string& path);

// Whether the rest of the open file `fd` holds exactly `expected`, compared as it is read, a
// buffer at a time, without a copy of the whole; the offset is left where reading stopped.
// Errors as ReadAll.
Result<bool> RestEquals(int fd, const std::string& path, std::string_view expected);

// The whole file at `path`. Errors: "read PATH: REASON", also when it cannot be opened.
Result<std::string> ReadFile(const std::string& path);

}  // namespace tunnelsmith::base
