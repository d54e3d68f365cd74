#include "internal/web/bearer.h"

#include <cstddef>

namespace tunnelsmith::web {
namespace {

// Visits every byte of `expected` whatever `given` holds; the differences are gathered, never
// acted on, until the end.
bool ConstantTimeEquals(std::string_view given, std::string_view expected) {
  unsigned char differences = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    const char g = i < given.size() ? given[i] : '\0';
    differences |= static_cast<unsigned char>(g ^ expected[i]);
  }
  return differences == 0;
}

bool IsScheme(std::string_view word) {
  constexpr std::string_view kBearer = "bearer";
  if (word.size() != kBearer.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kBearer[i]) return false;
  }
  return true;
}

}  // namespace

bool BearerTokenMatches(std::string_view authorization, std::string_view token) {
  if (token.empty()) return false;
  const size_t blank = authorization.find(' ');
  if (blank == std::string_view::npos || !IsScheme(authorization.substr(0, blank))) return false;
  std::string_view credentials = authorization.substr(blank);
  while (credentials.starts_with(' ')) credentials.remove_prefix(1);
  return ConstantTimeEquals(credentials, token);
}

std::optional<std::string> BearerCredentials(std::string_view authorization) {
  const size_t blank = authorization.find(' ');
  if (blank == std::string_view::npos || !IsScheme(authorization.substr(0, blank))) return {};
  std::string_view credentials = authorization.substr(blank);
  while (credentials.starts_with(' ')) credentials.remove_prefix(1);
  if (credentials.empty()) return {};
  return std::string(credentials);
}

}  // namespace tunnelsmith::web
