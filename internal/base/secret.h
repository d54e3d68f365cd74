// Secrets that the program makes and checks: long random tokens from the kernel's generator, their
// SHA-256 (what is stored in place of the secret) and a comparison that takes the same time
// whatever the inputs hold.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tunnelsmith::base {

// `bytes` random bytes from getrandom(2) as lower-case hex digits (twice as many characters).
// Errors: "getrandom: REASON".
Result<std::string> RandomHex(size_t bytes);

// The SHA-256 of `text` as 64 lower-case hex digits. Errors (kind kUnavailable) when libcrypto
// cannot be loaded.
Result<std::string> Sha256Hex(std::string_view text);

// Whether `a` equals `b`, visiting every byte of the longer whatever they hold.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tunnelsmith::base
