// Flag parsing and the flag tables of help texts.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/cli/command.h"

namespace tunnelsmith::cli {

// Splits `words` into positional arguments and flag values for a command that accepts `flags`.
// Flags may stand anywhere; "--" ends them. A long flag takes its value after "=" or as the next
// word ("--port=8080", "--port 8080"); a one-letter flag joined ("-p8080", "-p=8080") or as the
// next word; one-letter flags may be grouped ("-hc web"); a bool flag needs no value but takes one
// after "=" ("--help=false"). Errors carry the parser's messages:
//   unknown flag: --name                    unknown shorthand flag: 'x' in -xyz
//   flag needs an argument: --port          flag needs an argument: 'p' in -p
//   bad flag syntax: ---x                   invalid argument "abc" for "-p, --port" flag: REASON
base::Result<Invocation> ParseFlags(std::span<const FlagSpec> flags,
                                    std::span<const std::string> words);

// How messages name a flag: "-p, --port", or "--config" when it has no one-letter form.
std::string FlagDisplayName(const FlagSpec& flag);

// The lines of a "Flags:" section, sorted by name, descriptions aligned three blanks after the
// longest "-p, --port int" column; every line ends in a line feed.
std::string FlagUsages(std::vector<FlagSpec> flags);

}  // namespace tunnelsmith::cli
