#include "internal/base/sha256.h"

#include "internal/base/libcrypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

namespace tunnelsmith::base {

Result<std::string> FileSha256(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError(fmt::format("read {}", path), errno));
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  Result<const Libcrypto*> lib = LoadLibcrypto();
  if (!lib)
    return Fail(fmt::format("read {}: SHA-256 is unavailable: {}", path, lib.error().message()));
  const Libcrypto& crypto = **lib;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(crypto.EVP_MD_CTX_new(),
                                                         crypto.EVP_MD_CTX_free);
  if (!ctx || crypto.EVP_DigestInit_ex(ctx.get(), crypto.EVP_sha256(), nullptr) != 1) {
    return Fail(fmt::format("read {}: SHA-256 is unavailable", path));
  }
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError(fmt::format("read {}", path), errno));
    }
    if (n == 0) break;
    crypto.EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (crypto.EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) {
    return Fail(fmt::format("read {}: SHA-256 failed", path));
  }
  std::string hex;
  for (unsigned int i = 0; i < size; ++i)
    fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

}  // namespace tunnelsmith::base
