#include "internal/core/port_guard.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

namespace tunnelsmith::core {

std::string GuardProof(std::string_view key, std::string_view serviceName, int64_t remotePort) {
  const std::string message = fmt::format("{}:{}", serviceName, remotePort);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // An empty key still needs a valid pointer: HMAC reads a null key as "reuse the last one".
  static const unsigned char kNoKey = 0;
  const unsigned char* keyBytes =
      key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  if (HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
           &length) == nullptr) {
    // Only an allocation failure inside libcrypto gets here; a wrong proof must never be written.
    std::abort();
  }
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i)
    fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

bool ProofMatches(std::string_view expected, std::string_view given) {
  // The length of a proof is public (always 64), so only the bytes need the constant-time compare.
  if (expected.size() != given.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace tunnelsmith::core
