// The access options on the command line: the flags of `access`, and the --access FILE of
// deploy and register.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/cli/command.h"
#include "internal/routes/access_options.h"

namespace tunnelsmith::cmd {

// The flags that change options (--basic-auth, --ip-allow, ..., --clear).
std::vector<cli::FlagSpec> AccessFlags();
// Whether any of them was given.
bool AccessFlagsGiven(const cli::Invocation& invocation);
// `options` changed as the flags say (--clear first, then each group given), validated. A
// password for --basic-auth-user is read from standard input (echo off on a terminal) and only
// its hash is kept.
base::Result<routes::AccessOptions> ApplyAccessFlags(const cli::Invocation& invocation,
                                                     routes::AccessOptions options);
// The options of a JSON file (the form of routes::AccessOptionsJson); "-": standard input.
base::Result<routes::AccessOptions> ReadAccessFile(const std::string& path);

}  // namespace tunnelsmith::cmd
