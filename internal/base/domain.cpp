#include "internal/base/domain.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "internal/base/libidn2.h"
#include "internal/base/quote.h"

namespace tunnelsmith::base {
namespace {

char LowerLetter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsAscii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::unexpected<Error> Invalid(std::string why) {
  return Fail(fmt::format("invalid domain: {}", why), ErrorKind::kInvalid);
}

// The first ASCII character of `text` that no host name holds, as an error; bytes beyond ASCII
// are left to IDNA.
Status CheckAsciiCharacters(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        c == '-' || c == '_' || c == '.') {
      continue;
    }
    if (c == ' ') return Invalid("must not contain blanks");
    if (u < 0x20 || u == 0x7F) return Invalid("must not contain control characters");
    if (c == '/' || c == '\\') {
      return Invalid(
          fmt::format("must not contain {} (give the host name alone, without a scheme "
                      "or path)",
                      Quote(std::string_view(&c, 1))));
    }
    if (c == ':') {
      return Invalid("must not contain \":\" (give the host name alone, without a scheme or port)");
    }
    return Invalid(fmt::format("must not contain {}", Quote(std::string_view(&c, 1))));
  }
  return {};
}

// The A-label of one label beyond ASCII (NFC first, then UTS #46 non-transitional mapping, which
// folds case), or why IDNA refuses it.
Result<std::string> ALabel(std::string_view label) {
  Result<const Libidn2*> loaded = LoadLibidn2();
  if (!loaded) return Fail(loaded.error());
  const Libidn2& idn2 = **loaded;
  const std::string input(label);  // NUL-terminated
  uint8_t* output = nullptr;
  const int rc = idn2.idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()), &output,
                                     IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return Fail(idn2.idn2_strerror(rc), ErrorKind::kInvalid);
  std::string result(reinterpret_cast<const char*>(output));
  idn2.idn2_free(output);
  return result;
}

// The canonical form; with `strict`, the first reason why `domain` is no host name instead.
Result<std::string> Canonical(std::string_view domain, bool strict) {
  if (strict) TRY(CheckAsciiCharacters(domain));
  std::string_view name = domain;
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out;
  out.reserve(name.size());
  for (size_t start = 0;;) {
    const size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (IsAscii(label)) {
      for (char c : label) out += LowerLetter(c);
    } else if (Result<std::string> a = ALabel(label)) {
      // The mapping may give characters that the label did not show (a full-width solidus is
      // "/"): they are checked again.
      if (strict) TRY(CheckAsciiCharacters(*a));
      for (char c : *a) out += LowerLetter(c);
    } else if (strict) {
      if (a.error().kind() == ErrorKind::kUnavailable) return Fail(a.error());
      return Invalid(fmt::format("{} is not a valid international domain name: {}", Quote(domain),
                                 a.error().message()));
    } else {
      for (char c : label) out += LowerLetter(c);
    }
    if (dot == name.size()) break;
    out += '.';
    start = dot + 1;
  }
  if (strict && (out.empty() || out.front() == '.' || out.back() == '.' ||
                 out.find("..") != std::string::npos)) {
    return Invalid("must not begin with \".\" or contain \"..\"");
  }
  return out;
}

}  // namespace

Status CheckHostName(std::string_view domain) {
  Result<std::string> canonical = Canonical(domain, true);
  if (!canonical) return Fail(canonical.error());
  return {};
}

std::string CanonicalDomain(std::string_view domain) { return *Canonical(domain, false); }

bool SameDomain(std::string_view a, std::string_view b) {
  return CanonicalDomain(a) == CanonicalDomain(b);
}

}  // namespace tunnelsmith::base
