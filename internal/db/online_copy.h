// Whole-database copies through SQLite's online backup API: a consistent snapshot of a database
// that other connections keep writing, page by page, without stopping them for long.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tunnelsmith::db {

// Copies the database at `from` into `to` (created or overwritten), as of one moment. Writers
// of `from` wait at most a few seconds at a time; the copy restarts on its own when they change
// it meanwhile. Errors: "failed to copy database FROM to TO: CAUSE".
base::Status CopyDatabase(const std::string& from, const std::string& to);

}  // namespace tunnelsmith::db
