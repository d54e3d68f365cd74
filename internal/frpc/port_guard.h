// The port guard's proof: what ties a public port to the one deployment it was given to (the
// service's name, its container and the moment its record was made). frpc.ini carries it with
// each proxy, and the frp server asks `serve` to check it before it opens a proxy, so a container
// holding the shared frp token cannot claim another service's port, nor the port of a service
// that was deleted and deployed again elsewhere. Nothing is stored: both sides compute it from
// the guard key (frp.guard_key) and the stored record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tunnelsmith::frpc {

// The frpc.ini key of the proof; the frp server hands it on as metas["tunnelsmith_proof"].
inline constexpr std::string_view kProofMetaKey = "meta_tunnelsmith_proof";
inline constexpr std::string_view kProofMetaName = "tunnelsmith_proof";

// Loads what the proofs need (libcrypto). Commands that take the guard's key call it before
// anything else happens, so a missing library stops them before any change; the proofs below
// end the process when it cannot be loaded.
base::Status RequireGuardCrypto();

// HMAC-SHA256 under `key` of "SERVICE_NAME\nREMOTE_PORT\nCONTAINER\nCREATED", in lower-case hex
// (64 characters), where CREATED is the record's created_at in whole microseconds since 1970
// (UTC). Neither name holds a line break, so no two deployments share a message.
std::string GuardProof(std::string_view key, std::string_view serviceName, int64_t remotePort,
                       std::string_view containerName, const base::Time& createdAt);

// The proof that earlier versions wrote, of "SERVICE_NAME:REMOTE_PORT" alone: the same for every
// deployment of a name on a port, so it is never accepted; it is recognised only to say so.
std::string OutdatedGuardProof(std::string_view key, std::string_view serviceName,
                               int64_t remotePort);

// Whether `given` equals `expected`; the time taken does not depend on where they differ.
bool ProofMatches(std::string_view expected, std::string_view given);

}  // namespace tunnelsmith::frpc
