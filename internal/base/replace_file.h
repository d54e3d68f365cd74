// Replacing the content of a file so that a reader, woken by any change, finds the old content
// or the new one, never an empty or partial file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tunnelsmith::base {

// Writes `bytes` as the new content of `path`. The new content goes to a temporary file in the
// folder of the file that `path` names (symbolic links resolved), which is synced, given the
// old file's permission bits and owner, and renamed over it; then the folder is synced. A file
// that does not exist yet is made the same way with `newMode` (less the umask).
//
// Where a rename cannot keep the file what it is, the bytes are written in place instead, from
// offset 0 without truncating first, then the file is cut to the new length and synced: when the
// file is a mount point (a single-file bind mount, which a rename would fail on or detach), when
// its folder does not let this process create files, or when its owner cannot be kept. If such
// a write fails part-way, `previous` (the old content) is written back as well as it can be.
//
// Errors name `path` as given: "open <path>: permission denied" (the file itself is not
// writable), "write <path>: file too large"; the file is then unchanged, except after a failed
// write in place.
Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t newMode,
                   std::optional<std::string_view> previous = std::nullopt);

// The same with the new content given as pieces, written one after the other (a change spliced
// into a large file need not be copied into one buffer first).
using Pieces = std::span<const std::string_view>;
Status ReplaceFile(const std::string& path, Pieces bytes, mode_t newMode,
                   std::optional<std::string_view> previous = std::nullopt);

}  // namespace tunnelsmith::base
