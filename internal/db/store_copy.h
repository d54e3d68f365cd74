// Moving a host's store: a whole SQLite store copied into an empty PostgreSQL database, every
// table with its rows, identifiers and AUTOINCREMENT counters, as of one moment of the source.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace tunnelsmith::db {

struct CopySummary {
  int64_t Tables = 0;
  int64_t Ports = 0;
  int64_t Services = 0;
  int64_t Logs = 0;
};

// Copies the SQLite store at `from` into the PostgreSQL database of `url`, which must hold no rows
// of the store yet (NewDatabase makes its tables first). The source is read in one transaction and
// the target written in one, so either everything is copied or nothing is. Tables of the source
// that the target lacks (those made on first use) are made with the same columns, declared as
// dialect.h says; their indexes go with them. Errors: "open PATH: no such file or directory",
// "PATH is not a store of this program (it has no table ports)", "the target database is not
// empty: it holds N ports and M services", and the engines' messages.
base::Result<CopySummary> CopyToPostgres(const std::string& from, const std::string& url);

// Whether the connection string `url` holds a password (false when libpq cannot read it).
bool UrlHasPassword(const std::string& url);

}  // namespace tunnelsmith::db
