#include "internal/db/tokens.h"

#include <fnmatch.h>

#include <algorithm>
#include <ranges>

#include <fmt/format.h>

#include "internal/base/json_text.h"
#include "internal/base/parse_int.h"
#include "internal/base/quote.h"
#include "internal/base/secret.h"
#include "internal/base/strings.h"

namespace tunnelsmith::db {
namespace {

using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;

bool HasControl(std::string_view text) {
  return std::ranges::any_of(
      text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::vector<std::string> SplitScopes(std::string_view text) {
  std::vector<std::string> scopes;
  for (auto part : std::views::split(text, ',')) {
    std::string scope(part.begin(), part.end());
    if (!scope.empty()) scopes.push_back(std::move(scope));
  }
  return scopes;
}

}  // namespace

Status ValidateTokenSpec(const TokenSpec& spec) {
  if (spec.Name.empty() || spec.Name.size() > 64 || !std::ranges::all_of(spec.Name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
      })) {
    return Fail(fmt::format("invalid token name {}: want 1 to 64 letters, digits, \".\", \"_\" or "
                            "\"-\"",
                            base::Quote(spec.Name)),
                ErrorKind::kInvalid);
  }
  if (spec.Scopes.empty()) return Fail("a token needs at least one --scope", ErrorKind::kInvalid);
  for (const std::string& scope : spec.Scopes) {
    if (std::ranges::find(kTokenScopes, scope) == std::end(kTokenScopes)) {
      return Fail(
          fmt::format("unknown scope {} (want read, deploy, change, delete, check or admin)",
                      base::Quote(scope)),
          ErrorKind::kInvalid);
    }
  }
  for (const std::string* limit : {&spec.Services, &spec.Containers, &spec.Domains}) {
    if (HasControl(*limit)) {
      return Fail("invalid limit: must not contain control characters", ErrorKind::kInvalid);
    }
  }
  return {};
}

Result<std::string> CreateToken(const Database& database, const TokenSpec& spec) {
  TRY(ValidateTokenSpec(spec));
  TRY(database.MigrateTokens());
  Result<std::string> random = base::RandomHex(32);
  if (!random) return Fail(base::Wrap("failed to make a secret", random.error()));
  const std::string secret = std::string(kTokenPrefix) + *random;
  Result<std::string> hash = base::Sha256Hex(secret);
  if (!hash) return Fail(hash.error());
  // Scopes are stored in the order of kTokenScopes, each once.
  std::string scopes;
  for (std::string_view scope : kTokenScopes) {
    if (std::ranges::find(spec.Scopes, scope) == spec.Scopes.end()) continue;
    if (!scopes.empty()) scopes += ',';
    scopes += scope;
  }
  Token token{.Name = spec.Name,
              .SecretHash = *hash,
              .Scopes = scopes,
              .Services = spec.Services,
              .Containers = spec.Containers,
              .Domains = spec.Domains,
              .ExpiresAt = spec.ExpiresAt};
  if (Status created = database.DB->Create(token); !created) {
    if (created.error().kind() == ErrorKind::kConflict) {
      return Fail(fmt::format("token {} already exists", spec.Name), ErrorKind::kConflict);
    }
    return Fail(created.error());
  }
  return secret;
}

Result<std::vector<Token>> ListTokens(const Database& database) {
  if (!database.HasTokensTable()) return std::vector<Token>{};
  TRY(database.MigrateTokens());
  return database.DB->Find<Token>({.order = "name ASC"});
}

Status RevokeToken(const Database& database, const std::string& name) {
  auto notFound = [&name] {
    return Fail(fmt::format("token {} not found", name), ErrorKind::kNotFound);
  };
  if (!database.HasTokensTable()) return notFound();
  TRY(database.MigrateTokens());
  Result<int64_t> deleted = database.DB->DeleteWhere<Token>({"name = ?", {name}});
  if (!deleted) return Fail(deleted.error());
  if (*deleted == 0) return notFound();
  return {};
}

Result<std::optional<Token>> FindTokenBySecret(const Database& database, std::string_view secret,
                                               bool touch) {
  if (!secret.starts_with(kTokenPrefix) || !database.HasTokensTable()) {
    return std::optional<Token>{};
  }
  Result<std::string> hash = base::Sha256Hex(secret);
  if (!hash) return Fail(hash.error());
  Result<Token> token = database.DB->First<Token>({.where = {"secret_hash = ?", {*hash}}});
  if (!token) {
    if (token.error().IsNotFound()) return std::optional<Token>{};
    return Fail(token.error());
  }
  // The look-up went by an index; the stored hash is compared once more in constant time, so the
  // answer never hangs on where two hashes first differ.
  if (!base::ConstantTimeEqual(token->SecretHash, *hash)) return std::optional<Token>{};
  if (touch) {
    token->LastUsedAt = base::Time::Now();
    (void)database.DB->Update<Token>({"id = ?", {token->ID}},
                                     {{"last_used_at", *token->LastUsedAt}});
  }
  return std::optional<Token>(std::move(*token));
}

bool TokenExpired(const Token& token, const base::Time& now) {
  return token.ExpiresAt && token.ExpiresAt->UnixSeconds() <= now.UnixSeconds();
}

std::vector<std::string> TokenScopes(const Token& token) { return SplitScopes(token.Scopes); }

bool TokenHasScope(const Token& token, std::string_view scope) {
  const std::vector<std::string> scopes = TokenScopes(token);
  return std::ranges::find(scopes, "admin") != scopes.end() ||
         std::ranges::find(scopes, scope) != scopes.end();
}

bool NameMatches(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return true;
  return ::fnmatch(std::string(pattern).c_str(), std::string(name).c_str(), 0) == 0;
}

bool DomainMatches(std::string_view suffix, std::string_view domain) {
  if (suffix.empty()) return true;
  std::string s = base::AsciiLower(suffix);
  const std::string d = base::AsciiLower(domain);
  if (s.starts_with('.')) s.erase(0, 1);
  return d == s || d.ends_with("." + s);
}

std::string TokenJson(const Token& token) {
  std::string out = "{\"name\":";
  base::AppendJsonString(out, token.Name);
  out += ",\"scopes\":[";
  bool first = true;
  for (const std::string& scope : TokenScopes(token)) {
    if (!first) out += ',';
    first = false;
    base::AppendJsonString(out, scope);
  }
  out += "],\"services\":";
  base::AppendJsonString(out, token.Services);
  out += ",\"containers\":";
  base::AppendJsonString(out, token.Containers);
  out += ",\"domains\":";
  base::AppendJsonString(out, token.Domains);
  auto time = [&out](std::string_view key, const std::optional<base::Time>& t) {
    out += ",\"";
    out += key;
    out += "\":";
    if (t) {
      base::AppendJsonString(out, t->Rfc3339());
    } else {
      out += "null";
    }
  };
  time("expires_at", token.ExpiresAt);
  time("created_at", token.CreatedAt);
  time("last_used_at", token.LastUsedAt);
  out += '}';
  return out;
}

Result<int64_t> ParseDuration(std::string_view text) {
  auto invalid = [&text] {
    return Fail(fmt::format("invalid duration {}: want a whole number followed by s, m, h, d or w",
                            base::Quote(text)),
                ErrorKind::kInvalid);
  };
  if (text.size() < 2) return invalid();
  int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    case 'w':
      unit = 7 * 86400;
      break;
    default:
      return invalid();
  }
  Result<int64_t> n = base::ParseInt(text.substr(0, text.size() - 1));
  if (!n || *n < 1 || *n > 100LL * 365 * 86400 / unit) return invalid();
  return *n * unit;
}

}  // namespace tunnelsmith::db
