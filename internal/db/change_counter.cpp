#include "internal/db/change_counter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "internal/base/file_descriptor.h"
#include "internal/db/store.h"

namespace tunnelsmith::db {

std::optional<uint32_t> ChangeCounter(const std::string& path) {
  const base::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  unsigned char header[28];
  const ssize_t n = ::pread(fd.get(), header, sizeof header, 0);
  if (n != static_cast<ssize_t>(sizeof header)) return std::nullopt;
  if (std::memcmp(header, "SQLite format 3", 16) != 0) return std::nullopt;
  // Bytes 18 and 19: the write and read versions, 1 for the rollback journal, 2 for WAL.
  if (header[18] != 1 || header[19] != 1) return std::nullopt;
  return (uint32_t{header[24]} << 24) | (uint32_t{header[25]} << 16) | (uint32_t{header[26]} << 8) |
         uint32_t{header[27]};
}

std::optional<uint32_t> ChangeCounter(Store& store) {
  if (store.driver() == Driver::kPostgres) return store.ChangeCount();
  return ChangeCounter(store.path());
}

}  // namespace tunnelsmith::db
