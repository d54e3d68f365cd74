// API tokens in the store: making one (the secret is shown once and only its SHA-256 is kept),
// listing, revoking, and finding the token a request presents. A token carries scopes and
// optional limits (a service-name pattern, a container pattern, a domain suffix) that the web
// server applies; the table is created by the first operation that writes or looks one up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/database.h"
#include "internal/db/records.h"

namespace tunnelsmith::db {

// The scopes a token may hold, in this order wherever they are listed. "admin" allows everything.
inline constexpr std::string_view kTokenScopes[] = {"read",   "deploy", "change",
                                                    "delete", "check",  "admin"};

// Secrets begin with this, so that a leaked one is easy to recognise and search for.
inline constexpr std::string_view kTokenPrefix = "tsk_";

struct TokenSpec {
  std::string Name{};
  std::vector<std::string> Scopes{};  // each one of kTokenScopes
  std::string Services{};             // glob of service names ("web-*"); empty: any
  std::string Containers{};           // glob of container names ("edge:*"); empty: any
  std::string Domains{};              // domain suffix ("example.com"); empty: any
  std::optional<base::Time> ExpiresAt{};
};

// Checks a token's description: a name of 1 to 64 letters, digits, ".", "_" or "-"; at least one
// scope, each known; limits without control characters. Errors (kInvalid): "invalid token name:
// ...", "unknown scope \"x\" (want read, deploy, change, delete, check or admin)", ...
base::Status ValidateTokenSpec(const TokenSpec& spec);

// Stores a new token and returns its secret, kTokenPrefix followed by 64 hex digits (32 random
// bytes from getrandom). Errors: ValidateTokenSpec's, "token NAME already exists" (kConflict), the
// store's.
base::Result<std::string> CreateToken(const Database& database, const TokenSpec& spec);

// Every token, by name; none (and no table created) when no token was ever made.
base::Result<std::vector<Token>> ListTokens(const Database& database);

// Deletes the token called `name`. Error: "token NAME not found" (kNotFound).
base::Status RevokeToken(const Database& database, const std::string& name);

// The stored token whose secret is `secret`, compared by its hash in constant time, or nothing.
// Expiry is not checked here (TokenExpired). With `touch`, last_used_at is set to now.
base::Result<std::optional<Token>> FindTokenBySecret(const Database& database,
                                                     std::string_view secret, bool touch);

bool TokenExpired(const Token& token, const base::Time& now);
// The token's scopes as listed in its record.
std::vector<std::string> TokenScopes(const Token& token);
bool TokenHasScope(const Token& token, std::string_view scope);

// The limits' tests: `pattern` is a shell glob (fnmatch) over the whole name; the suffix
// matches the domain itself or any name below it, without regard to case. Empty limits match.
bool NameMatches(std::string_view pattern, std::string_view name);
bool DomainMatches(std::string_view suffix, std::string_view domain);

// A token as `token list --json` shows it: never the secret or its hash.
std::string TokenJson(const Token& token);

// "30d", "12h", "90m", "3600s", "2w" as seconds; whole positive numbers only. Error (kInvalid):
// "invalid duration \"x\": want a whole number followed by s, m, h, d or w".
base::Result<int64_t> ParseDuration(std::string_view text);

}  // namespace tunnelsmith::db
