// libcrypto is loaded the first time the program needs it, never at start-up: only the port
// guard's proofs and the checksums of backups use it, and loading it cost every short command
// about a third of its run time (its start-up code and relocations). The functions are called
// through the table below; the build links no libcrypto.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/base/error.h"

namespace tunnelsmith::base {

// The libcrypto functions the program calls, under their own names.
struct Libcrypto {
  decltype(&::EVP_sha256) EVP_sha256 = nullptr;
  decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new = nullptr;
  decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free = nullptr;
  decltype(&::EVP_DigestInit_ex) EVP_DigestInit_ex = nullptr;
  decltype(&::EVP_DigestUpdate) EVP_DigestUpdate = nullptr;
  decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex = nullptr;
  decltype(&::HMAC) HMAC = nullptr;
  decltype(&::CRYPTO_memcmp) CRYPTO_memcmp = nullptr;
};

// Loads libcrypto now unless it is loaded already (any thread; once per process). The error
// (kind kUnavailable) says why it cannot be: "cannot load libcrypto: libcrypto.so.3: cannot
// open shared object file: No such file or directory".
Result<const Libcrypto*> LoadLibcrypto();

}  // namespace tunnelsmith::base
