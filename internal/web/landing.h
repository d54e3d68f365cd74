// The landing page, one HTML document in UTF-8 embedded from landing.html at build time.
#pragma once

#include <string_view>

namespace tunnelsmith::web {

extern const std::string_view kLandingPage;

}  // namespace tunnelsmith::web
