#include "internal/base/password_hash.h"

#include <crypt.h>
#include <dlfcn.h>
#include <errno.h>

#include <cstring>
#include <memory>

namespace tunnelsmith::base {
namespace {

// The soname of libxcrypt, which glibc's libc6 depends on: it is on every Debian system.
constexpr const char* kSoname = "libcrypt.so.1";
// bcrypt's cost: 2^10 rounds, htpasswd's default (-B), some 50 ms per check.
constexpr unsigned long kCost = 10;

struct Libcrypt {
  decltype(&::crypt_r) crypt_r = nullptr;
  decltype(&::crypt_gensalt_rn) crypt_gensalt_rn = nullptr;
  std::string failure;
};

const Libcrypt& Load() {
  static const Libcrypt lib = [] {
    Libcrypt l;
    void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      l.failure = std::string("cannot load libcrypt: ") + dlerror();
      return l;
    }
    l.crypt_r = reinterpret_cast<decltype(l.crypt_r)>(dlsym(handle, "crypt_r"));
    l.crypt_gensalt_rn =
        reinterpret_cast<decltype(l.crypt_gensalt_rn)>(dlsym(handle, "crypt_gensalt_rn"));
    if (l.crypt_r == nullptr || l.crypt_gensalt_rn == nullptr) {
      l.failure = std::string("cannot load libcrypt: ") + kSoname + " lacks crypt_r";
    }
    return l;
  }();
  return lib;
}

// crypt_data is some 32 kB: on the heap, and wiped after use since it held the password.
struct Scratch {
  std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  ~Scratch() { explicit_bzero(data.get(), sizeof(crypt_data)); }
};

Result<std::string> Crypt(const Libcrypt& lib, std::string_view password, const char* setting) {
  const std::string clear(password);
  Scratch scratch;
  std::memset(scratch.data.get(), 0, sizeof(crypt_data));
  errno = 0;
  const char* out = lib.crypt_r(clear.c_str(), setting, scratch.data.get());
  const int error = errno;
  explicit_bzero(const_cast<char*>(clear.data()), clear.size());
  // A failure gives NULL or a text beginning with "*".
  if (out == nullptr || out[0] == '*') {
    return Fail(std::string("cannot hash the password: ") +
                (error != 0 ? SystemMessage(error) : std::string("refused by libcrypt")));
  }
  return std::string(out);
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  if (password.empty()) return Fail("the password is empty", ErrorKind::kInvalid);
  const Libcrypt& lib = Load();
  if (!lib.failure.empty()) return Fail(lib.failure, ErrorKind::kUnavailable);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random source: libcrypt takes the salt from the system's random numbers.
  if (lib.crypt_gensalt_rn("$2y$", kCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return Fail("cannot hash the password: " + SystemMessage(errno));
  }
  return Crypt(lib, password, setting);
}

Result<bool> CheckPassword(std::string_view password, const std::string& hash) {
  const Libcrypt& lib = Load();
  if (!lib.failure.empty()) return Fail(lib.failure, ErrorKind::kUnavailable);
  Result<std::string> again = Crypt(lib, password, hash.c_str());
  if (!again) return false;
  return *again == hash;
}

}  // namespace tunnelsmith::base
