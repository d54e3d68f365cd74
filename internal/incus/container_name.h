// Container names as the commands take them: "NAME" or "REMOTE:NAME", checked against what Incus
// allows and brought to one canonical form, so that one container has one name in the locks,
// frpc.ini, the records and the doctor.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/incus/executor.h"

namespace tunnelsmith::incus {

// Refuses, before anything runs, a reference whose name Incus cannot have: 1-63 letters, digits
// and '-', beginning with a letter, not ending with '-'; a "REMOTE:" before it must not be empty.
// Error: invalid container name "REF": REASON.
base::Status CheckContainerName(std::string_view reference);

// The canonical form of a checked reference: "REMOTE:NAME" without the client's default remote
// (so "local:c1" is "c1" while local is the default). A remote the client does not know is
// refused: unknown Incus remote "R" in container name "R:NAME". When the client's settings cannot
// be read (`client` failed), a reference with a remote stays as it is.
base::Result<std::string> CanonicalContainerName(
    std::string_view reference, const base::Result<Executor::ClientView>& client);

}  // namespace tunnelsmith::incus
