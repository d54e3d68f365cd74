// SQLite's file change counter: the database header's count of committed write transactions,
// which every process that writes the file raises. A reader can tell from it, with one read of
// four bytes, whether anything changed since it last looked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tunnelsmith::db {

// The counter of the database file at `path`, or nothing where it does not tell: the file cannot
// be read, is not an SQLite database, or is in WAL mode (whose commits leave the counter alone).
std::optional<uint32_t> ChangeCounter(const std::string& path);

class Store;
// The counter of `store` on either engine: the file's on SQLite, Store::ChangeCount on PostgreSQL.
std::optional<uint32_t> ChangeCounter(Store& store);

}  // namespace tunnelsmith::db
