#include "internal/frpc/port_guard.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/libcrypto.h"

namespace tunnelsmith::frpc {
namespace {

// The commands that take the guard's key load libcrypto before anything else happens (see
// RequireGuardCrypto), so a failure here means the library vanished while running.
const base::Libcrypto& Crypto() {
  base::Result<const base::Libcrypto*> lib = base::LoadLibcrypto();
  if (!lib) {
    std::fprintf(stderr, "port guard: %s\n", lib.error().message().c_str());
    std::abort();
  }
  return **lib;
}

}  // namespace

base::Status RequireGuardCrypto() {
  base::Result<const base::Libcrypto*> lib = base::LoadLibcrypto();
  if (!lib) return std::unexpected(lib.error());
  return {};
}

namespace {

std::string Hmac(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // An empty key still needs a valid pointer: HMAC reads a null key as "reuse the last one".
  static const unsigned char kNoKey = 0;
  const unsigned char* keyBytes =
      key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  const base::Libcrypto& crypto = Crypto();
  if (crypto.HMAC(crypto.EVP_sha256(), keyBytes, static_cast<int>(key.size()),
                  reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                  digest.data(), &length) == nullptr) {
    // Only an allocation failure inside libcrypto gets here; a wrong proof must never be written.
    std::abort();
  }
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i)
    fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

}  // namespace

std::string GuardProof(std::string_view key, std::string_view serviceName, int64_t remotePort,
                       std::string_view containerName, const base::Time& createdAt) {
  // Microseconds: a store that keeps no finer times still gives the same number back.
  const int64_t created = createdAt.UnixSeconds() * 1'000'000 + createdAt.Nanos() / 1000;
  return Hmac(key, fmt::format("{}\n{}\n{}\n{}", serviceName, remotePort, containerName, created));
}

std::string OutdatedGuardProof(std::string_view key, std::string_view serviceName,
                               int64_t remotePort) {
  return Hmac(key, fmt::format("{}:{}", serviceName, remotePort));
}

bool ProofMatches(std::string_view expected, std::string_view given) {
  // The length of a proof is public (always 64), so only the bytes need the constant-time compare.
  if (expected.size() != given.size()) return false;
  return Crypto().CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace tunnelsmith::frpc
