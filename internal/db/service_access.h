// The access options of each service (routes/access_options.h), as their JSON text, in a table
// of their own, `service_access` (service_id, options), created by the first service that is
// given options; the three original tables never change for it. A service without a row has
// none.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/base/error.h"
#include "internal/db/store.h"

namespace tunnelsmith::db {

// Every stored options text by service id; empty while the table does not exist.
base::Result<std::map<uint64_t, std::string>> ServiceAccess(Store& store);
// Records (or replaces) the options of service `serviceId`, creating the table when it is
// missing; the text "{}" (no options) forgets them instead.
base::Status SetServiceAccess(Store& store, uint64_t serviceId, const std::string& options);
// Forgets the options of service `serviceId`; nothing when the table does not exist.
base::Status DeleteServiceAccess(Store& store, uint64_t serviceId);

}  // namespace tunnelsmith::db
