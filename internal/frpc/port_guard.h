// The port guard's proof: what ties a public port to the one service it was given to. frpc.ini
// carries it with each proxy, and the frp server asks `serve` to check it before it opens a
// proxy, so a container holding the shared frp token cannot claim another service's port.
// Nothing is stored: both sides compute it from the guard key (frp.guard_key).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tunnelsmith::frpc {

// The frpc.ini key of the proof; the frp server hands it on as metas["tunnelsmith_proof"].
inline constexpr std::string_view kProofMetaKey = "meta_tunnelsmith_proof";
inline constexpr std::string_view kProofMetaName = "tunnelsmith_proof";

// Loads what the proofs need (libcrypto). Commands that take the guard's key call it before
// anything else happens, so a missing library stops them before any change; the proofs below
// end the process when it cannot be loaded.
base::Status RequireGuardCrypto();

// HMAC-SHA256 under `key` of "SERVICE_NAME:REMOTE_PORT", in lower-case hex (64 characters).
std::string GuardProof(std::string_view key, std::string_view serviceName, int64_t remotePort);

// Whether `given` equals `expected`; the time taken does not depend on where they differ.
bool ProofMatches(std::string_view expected, std::string_view given);

}  // namespace tunnelsmith::frpc
