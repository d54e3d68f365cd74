// The version of this build. It is set once, as the project version in CMakeLists.txt, and the
// same text reaches --version, register's User-Agent, serve's start-up line, the Debian package
// and the manual page.
#pragma once

#include <string_view>

namespace tunnelsmith::base {

// "1.0.0".
std::string_view Version();

}  // namespace tunnelsmith::base
