// libidn2 is loaded the first time a domain beyond plain ASCII has to be read, never at start-up:
// most domains are ASCII host names, which need no library, and loading it (with libunistring)
// would cost every short command. The function is called through the table below; the build
// links no libidn2.
#pragma once

#include <idn2.h>

#include "internal/base/error.h"

namespace tunnelsmith::base {

// The libidn2 functions the program calls, under their own names.
struct Libidn2 {
  decltype(&::idn2_lookup_u8) idn2_lookup_u8 = nullptr;
  decltype(&::idn2_strerror) idn2_strerror = nullptr;
  decltype(&::idn2_free) idn2_free = nullptr;
};

// Loads libidn2 now unless it is loaded already (any thread; once per process). The error (kind
// kUnavailable) says why it cannot be: "cannot load libidn2: libidn2.so.0: cannot open shared
// object file: No such file or directory".
Result<const Libidn2*> LoadLibidn2();

}  // namespace tunnelsmith::base
