/*
 * Two tables pin down how host names are compared and refused. The first gives spellings and the
 * canonical form CanonicalDomain must return, and SameDomain is then tried on one pair that
 * matches and one that does not. The second gives the exact message of CheckHostName, with an
 * empty text for names it accepts. A name that cannot be a host name still gets a canonical form,
 * so a comparison has an answer even for a domain the check refuses: "my shop.example.com" appears
 * in both tables.
 */
#include "internal/base/domain.h"

#include <gtest/gtest.h>

#include <string>

namespace tunnelsmith::base {
namespace {

// One host name, many spellings: each is the same canonical form.
TEST(DomainTest, EverySpellingOfAHostNameHasOneCanonicalForm) {
  const std::string decomposed = "bu\u0308cher.example.com";  // u + combining diaeresis
  struct Case {
    std::string domain;
    std::string canonical;
  } cases[] = {
      {"bücher.example.com", "xn--bcher-kva.example.com"},
      {"BÜCHER.Example.COM", "xn--bcher-kva.example.com"},
      {"xn--bcher-kva.example.com", "xn--bcher-kva.example.com"},
      {"XN--BCHER-KVA.example.com.", "xn--bcher-kva.example.com"},
      {decomposed, "xn--bcher-kva.example.com"},
      {"bücher.example.com.", "xn--bcher-kva.example.com"},
      {"Shop.Example.com.", "shop.example.com"},
      {"ｓｈｏｐ.example.com", "shop.example.com"},  // full-width letters
      {"shop。example.com", "shop.example.com"},     // an ideographic full stop
      {"r3---sn-x.example.com", "r3---sn-x.example.com"},
      // Not host names, compared as they are in lower case.
      {"My Shop.example.com", "my shop.example.com"},
      {"☃.com", "☃.com"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalDomain(c.domain), c.canonical) << c.domain;
  EXPECT_TRUE(SameDomain("Bücher.example.com", "xn--bcher-kva.EXAMPLE.com."));
  // An accent is part of the name: only the first of these becomes an xn-- label, so they are two
  // domains.
  EXPECT_FALSE(SameDomain("bücher.example.com", "bucher.example.com"));
}

TEST(DomainTest, NamesThatAreNoHostNamesAreRefused) {
  // Shared by the port and the URL case. The URL also holds slashes, yet the message must name the
  // colon.
  const std::string scheme =
      "must not contain \":\" (give the host name alone, without a scheme or port)";
  struct Case {
    std::string domain;
    std::string error;  // empty when accepted
  } cases[] = {
      {"shop.example.com", ""},
      {"Bücher.Example.com.", ""},
      {"_dmarc-x.example.com", ""},
      {"10.0.0.1", ""},
      {"my shop.example.com", "invalid domain: must not contain blanks"},
      {"shop\xc2\xa0x.example.com", "invalid domain: must not contain blanks"},  // no-break space
      {"shop.example.com/admin",
       "invalid domain: must not contain \"/\" (give the host name alone, without a scheme or "
       "path)"},
      {"shop.example.com\\admin",
       "invalid domain: must not contain \"\\\\\" (give the host name alone, without a scheme or "
       "path)"},
      {"shop／x.example.com",  // a full-width solidus, which IDNA maps to "/"
       "invalid domain: must not contain \"/\" (give the host name alone, without a scheme or "
       "path)"},
      {"shop.example.com:8443", "invalid domain: " + scheme},
      {"https://shop.example.com", "invalid domain: " + scheme},
      {"*.example.com", "invalid domain: must not contain \"*\""},
      {"a@b.example.com", "invalid domain: must not contain \"@\""},
      {".example.com", "invalid domain: must not begin with \".\" or contain \"..\""},
      {"shop..example.com", "invalid domain: must not begin with \".\" or contain \"..\""},
      {"shop.example.com..", "invalid domain: must not begin with \".\" or contain \"..\""},
      {"☃x.com",
       "invalid domain: \"☃x.com\" is not a valid international domain name: string contains a "
       "disallowed character"},
  };
  for (const Case& c : cases) {
    // A Status is true on success, so error() is read only after a failure.
    Status checked = CheckHostName(c.domain);
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error) << c.domain;
    if (!checked) {
      EXPECT_EQ(checked.error().kind(), ErrorKind::kInvalid) << c.domain;
    }
  }
}

}  // namespace
}  // namespace tunnelsmith::base
