// SHA-256 of files, for the checksums of backups.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tunnelsmith::base {

// The SHA-256 of the file's bytes as 64 lower-case hex digits. Errors: "read PATH: REASON".
Result<std::string> FileSha256(const std::string& path);

}  // namespace tunnelsmith::base
