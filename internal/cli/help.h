// Help and usage texts in the usual sections, and the standard `help` command.
#pragma once

#include <string>

#include "internal/cli/command.h"
#include "internal/cli/tree.h"

namespace tunnelsmith::cli {

// "Usage:", "Available Commands:", "Flags:", "Global Flags:" and the closing "Use ..." line, as
// shown after a parser error; ends in a line feed.
std::string UsageText(const Chain& chain);

// The long description (else the short one), an empty line, then UsageText.
std::string HelpText(const Chain& chain);

// `help [command]`: prints the help of the command named by its arguments to standard output,
// or "Unknown help topic [`WORD`]" and the root's usage to standard error. `root` must outlive
// the command.
Command NewHelpCommand(const Command* root);

}  // namespace tunnelsmith::cli
