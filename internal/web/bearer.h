// The check of a bearer token in an Authorization header, for the one route that asks for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tunnelsmith::web {

// Whether `authorization`, the value of an Authorization header, is "Bearer" (any capitals), one
// or more blanks, and exactly `token`. The token is compared in constant time: how long the
// check takes depends on the length of `token` only, never on how much of it a caller guessed.
// An empty `token` matches nothing.
bool BearerTokenMatches(std::string_view authorization, std::string_view token);

// The credentials of a "Bearer" Authorization value (scheme in any case, blanks after it
// skipped); nothing for another scheme, no credentials, or an absent header.
std::optional<std::string> BearerCredentials(std::string_view authorization);

}  // namespace tunnelsmith::web
