// Password hashes for basic auth, made with libcrypt (libxcrypt), which is loaded the first time
// one is made, never at start-up. Only the hash leaves this component; the password is wiped.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tunnelsmith::base {

// A bcrypt hash of `password` in the form "$2y$10$..." (60 characters), which Traefik's basic
// auth and `htpasswd -v` check, with a random salt from the system. Errors: "cannot load
// libcrypt: ..." (kUnavailable), "the password is empty" (kInvalid), "cannot hash the password:
// ..." when libcrypt refuses.
Result<std::string> HashPassword(std::string_view password);

// Whether `hash` (any form libcrypt knows: bcrypt, SHA-crypt, ...) is the hash of `password`.
Result<bool> CheckPassword(std::string_view password, const std::string& hash);

}  // namespace tunnelsmith::base
