#include "internal/base/secret.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "internal/base/libcrypto.h"

namespace tunnelsmith::base {

Result<std::string> RandomHex(size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  size_t filled = 0;
  while (filled < bytes) {
    const ssize_t n = ::getrandom(buffer.data() + filled, bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("getrandom", errno));
    }
    filled += static_cast<size_t>(n);
  }
  std::string hex;
  hex.reserve(bytes * 2);
  for (const unsigned char b : buffer) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
  return hex;
}

Result<std::string> Sha256Hex(std::string_view text) {
  Result<const Libcrypto*> lib = LoadLibcrypto();
  if (!lib) return Fail(Wrap("SHA-256 is unavailable", lib.error()));
  const Libcrypto& crypto = **lib;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(crypto.EVP_MD_CTX_new(),
                                                         crypto.EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (!ctx || crypto.EVP_DigestInit_ex(ctx.get(), crypto.EVP_sha256(), nullptr) != 1 ||
      crypto.EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      crypto.EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) {
    return Fail("SHA-256 failed", ErrorKind::kUnavailable);
  }
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  }
  return hex;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char differences = a.size() == b.size() ? 0 : 1;
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const char x = i < a.size() ? a[i] : '\0';
    const char y = i < b.size() ? b[i] : '\0';
    differences |= static_cast<unsigned char>(x ^ y);
  }
  return differences == 0;
}

}  // namespace tunnelsmith::base
