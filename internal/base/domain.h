// Domains as host names: what a deployment accepts as one, and the one form in which two
// spellings of a host name are compared (IDNA 2008 with Unicode normalisation and case folding,
// through libidn2), so that "Bücher.example.com", "xn--bcher-kva.example.com" and
// "bücher.example.com." name one host wherever domains are compared.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tunnelsmith::base {

// Refuses a domain that is no host name (kind kInvalid): ASCII other than letters, digits, "-",
// "_" and "." ("invalid domain: must not contain blanks", "... must not contain \"/\" (give the
// host name alone, without a scheme or path)", "... must not contain \":\" (give the host name
// alone, without a scheme or port)", "... must not contain \"*\""), an empty label ("invalid
// domain: must not begin with \".\" or contain \"..\""; one trailing dot is allowed), and a label
// beyond ASCII that IDNA refuses ("invalid domain: \"☃x.com\" is not a valid international
// domain name: ..."). Labels beyond ASCII need libidn2; when it cannot be loaded, the loader's
// error (kind kUnavailable).
Status CheckHostName(std::string_view domain);

// The form in which domains are compared: every label in lower case, labels beyond ASCII as
// their IDNA A-label ("xn--..."), one trailing dot dropped. Never fails: a label that IDNA
// refuses (or any label while libidn2 cannot be loaded) is compared as it is, in ASCII lower case.
std::string CanonicalDomain(std::string_view domain);

// Whether two domains name the same host: CanonicalDomain(a) == CanonicalDomain(b).
bool SameDomain(std::string_view a, std::string_view b);

}  // namespace tunnelsmith::base
