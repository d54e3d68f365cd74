#include "internal/base/libidn2.h"

#include <dlfcn.h>

#include <string>

namespace tunnelsmith::base {
namespace {

// The soname of libidn2 2 (Debian's libidn2-0).
constexpr const char* kSoname = "libidn2.so.0";

struct Loaded {
  Libidn2 functions;
  std::string failure;  // why it is not loaded; empty once it is
};

template <typename F>
bool Bind(void* handle, const char* name, F& function, std::string& failure) {
  function = reinterpret_cast<F>(dlsym(handle, name));
  if (function == nullptr)
    failure = std::string("cannot load libidn2: ") + kSoname + " lacks " + name;
  return function != nullptr;
}

Loaded Open() {
  Loaded lib;
  // Never closed: the library keeps its own state until the process ends.
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    lib.failure = std::string("cannot load libidn2: ") + dlerror();
    return lib;
  }
  Libidn2& f = lib.functions;
  std::string& why = lib.failure;
  (void)(Bind(handle, "idn2_lookup_u8", f.idn2_lookup_u8, why) &&
         Bind(handle, "idn2_strerror", f.idn2_strerror, why) &&
         Bind(handle, "idn2_free", f.idn2_free, why));
  return lib;
}

}  // namespace

Result<const Libidn2*> LoadLibidn2() {
  static const Loaded lib = Open();
  if (!lib.failure.empty()) return Fail(lib.failure, ErrorKind::kUnavailable);
  return &lib.functions;
}

}  // namespace tunnelsmith::base
