#include "internal/base/libcrypto.h"

#include <dlfcn.h>

#include <string>

namespace tunnelsmith::base {
namespace {

// The soname of OpenSSL 3's libcrypto (Debian's libssl3).
constexpr const char* kSoname = "libcrypto.so.3";

struct Loaded {
  Libcrypto functions;
  std::string failure;  // why it is not loaded; empty once it is
};

template <typename F>
bool Bind(void* handle, const char* name, F& function, std::string& failure) {
  function = reinterpret_cast<F>(dlsym(handle, name));
  if (function == nullptr)
    failure = std::string("cannot load libcrypto: ") + kSoname + " lacks " + name;
  return function != nullptr;
}

Loaded Open() {
  Loaded lib;
  // Never closed: the library keeps its own state until the process ends.
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    lib.failure = std::string("cannot load libcrypto: ") + dlerror();
    return lib;
  }
  Libcrypto& f = lib.functions;
  std::string& why = lib.failure;
  (void)(Bind(handle, "EVP_sha256", f.EVP_sha256, why) &&
         Bind(handle, "EVP_MD_CTX_new", f.EVP_MD_CTX_new, why) &&
         Bind(handle, "EVP_MD_CTX_free", f.EVP_MD_CTX_free, why) &&
         Bind(handle, "EVP_DigestInit_ex", f.EVP_DigestInit_ex, why) &&
         Bind(handle, "EVP_DigestUpdate", f.EVP_DigestUpdate, why) &&
         Bind(handle, "EVP_DigestFinal_ex", f.EVP_DigestFinal_ex, why) &&
         Bind(handle, "HMAC", f.HMAC, why) && Bind(handle, "CRYPTO_memcmp", f.CRYPTO_memcmp, why));
  return lib;
}

}  // namespace

Result<const Libcrypto*> LoadLibcrypto() {
  static const Loaded lib = Open();
  if (!lib.failure.empty()) return Fail(lib.failure, ErrorKind::kUnavailable);
  return &lib.functions;
}

}  // namespace tunnelsmith::base
