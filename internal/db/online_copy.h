// Whole-database copies through SQLite's online backup API: a consistent snapshot of a database
// that other connections keep writing, taken in one step.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/db/records.h"
#include "internal/db/service_protocols.h"

namespace tunnelsmith::db {

// Copies the database at `from` into `to` (created or overwritten), as of one moment: all pages
// in one step under one read lock, so writers of `from` wait for that step (and the copy waits a
// few seconds for a writer in progress) but never make it start over. Errors: "failed to copy
// database FROM to TO: CAUSE".
base::Status CopyDatabase(const std::string& from, const std::string& to);

// What a copy holds of the pool and the services, each in ID order.
struct CopyContents {
  std::vector<Port> Ports;
  std::vector<Service> Services;
  // The protocols of its services beyond HTTP (table service_protocols, when it has one).
  std::map<uint64_t, ServiceProtocol> Protocols{};
  // The access options' texts by service id (service_access.h); empty when the copy has none.
  std::map<uint64_t, std::string> Access{};
};

// Reads the copy at `path` whole without changing it (opened read-only, never created or brought
// up to date): refuses a file that is not an SQLite database or fails SQLite's integrity check,
// and one that lacks the table ports, services or logs or one of the columns this version gives
// them. Errors: "it has no table T", "table T has no column C", "cannot read column ...", or
// SQLite's message ("file is not a database", the integrity check's first line).
base::Result<CopyContents> ReadCopy(const std::string& path);

}  // namespace tunnelsmith::db
