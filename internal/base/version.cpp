#include "internal/base/version.h"

// Only this file is compiled with the version, so a new version rebuilds one object.
#ifndef TUNNELSMITH_VERSION
#error "TUNNELSMITH_VERSION must be defined by the build"
#endif

namespace tunnelsmith::base {

std::string_view Version() { return TUNNELSMITH_VERSION; }

}  // namespace tunnelsmith::base
