// Whole-database copies through SQLite's online backup API: a consistent snapshot of a database
// that other connections keep writing, taken in one step.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tunnelsmith::db {

// Copies the database at `from` into `to` (created or overwritten), as of one moment: all pages
// in one step under one read lock, so writers of `from` wait for that step (and the copy waits a
// few seconds for a writer in progress) but never make it start over. Errors: "failed to copy
// database FROM to TO: CAUSE".
base::Status CopyDatabase(const std::string& from, const std::string& to);

}  // namespace tunnelsmith::db
