// Deployments whose frpc already asks for its public port while the service is not stored yet,
// in a table of their own, `pending_deployments` (name, remote_port, container_name, created_at
// in microseconds since 1970), created by the first deployment under the port guard; the three
// original tables never change for it. The port guard checks such a proxy's proof against this
// row, as it checks a stored service's against its record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/db/store.h"

namespace tunnelsmith::db {

struct PendingDeployment {
  std::string Name;
  int64_t RemotePort = 0;
  std::string ContainerName;
  base::Time CreatedAt;  // whole microseconds, as the proof holds it
};

// Records (or replaces) the pending deployment of `pending.Name`, creating the table when missing.
base::Status SetPendingDeployment(Store& store, const PendingDeployment& pending);
// The pending deployment of `name`; nullopt when there is none (or no table).
base::Result<std::optional<PendingDeployment>> FindPendingDeployment(Store& store,
                                                                    const std::string& name);
// Forgets the pending deployment of `name`; nothing when the table does not exist.
base::Status DeletePendingDeployment(Store& store, const std::string& name);

}  // namespace tunnelsmith::db
