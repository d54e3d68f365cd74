// Which services `apply` keeps in step with a source of their own (a file, the containers' Incus
// keys), in a table of its own, `managed_services` (service_id, source), created by the first
// apply; the three original tables never change for it. A plain `delete` of such a service asks
// for --force. Rows are keyed by the service's id, which is never used again, so a row whose
// service is gone names nothing and is cleared by the next apply.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/db/store.h"

namespace tunnelsmith::db {

// The sources `apply` records.
inline constexpr const char* kManagedByFile = "file";
inline constexpr const char* kManagedByIncus = "incus";

// The source of every managed stored service, by service id; empty while the table does not
// exist.
base::Result<std::map<uint64_t, std::string>> ManagedServices(Store& store);
// The source of the stored service named `serviceName` when it is managed.
base::Result<std::optional<std::string>> ManagedSource(Store& store,
                                                       const std::string& serviceName);
// Records the sources of services by id (replacing earlier ones) and forgets the rows of
// services no longer stored, in one transaction; creates the table when it is missing.
base::Status SetManaged(Store& store, const std::map<uint64_t, std::string>& sources);

}  // namespace tunnelsmith::db
