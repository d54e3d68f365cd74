// The Incus project of each service's container, in a table of its own, `service_projects`
// (service_id, project), created by the first deployment that records one; the three original
// tables never change for it. A service without a row (one deployed before projects were
// recorded) is in the project "default".
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/base/error.h"
#include "internal/db/store.h"

namespace tunnelsmith::db {

inline constexpr const char* kDefaultProject = "default";

// Every recorded project by service id; empty while the table does not exist.
base::Result<std::map<uint64_t, std::string>> ServiceProjects(Store& store);
// Records (or replaces) the project of service `serviceId`, creating the table when it is missing.
base::Status SetServiceProject(Store& store, uint64_t serviceId, const std::string& project);
// Forgets the project of service `serviceId`; nothing when the table does not exist.
base::Status DeleteServiceProject(Store& store, uint64_t serviceId);

}  // namespace tunnelsmith::db
