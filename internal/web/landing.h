// The landing page, one HTML document in UTF-8 embedded from landing.html at build time, and
// the part it gains while the reads need a token.
#pragma once

#include <string>
#include <string_view>

namespace tunnelsmith::web {

extern const std::string_view kLandingPage;

// What the page gains while server.protect_reads is on (landing_sign_in.html): a sign-in that
// keeps a read token in the tab and sends it with the page's API requests.
extern const std::string_view kLandingSignIn;

// The page as served: kLandingPage itself while the reads are open; with `signIn`, kLandingPage
// with kLandingSignIn before its script.
std::string LandingPage(bool signIn);

}  // namespace tunnelsmith::web
