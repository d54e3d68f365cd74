// Shell completion: the standard `completion` command, whose subcommands print a script for
// bash, zsh, fish or powershell, and the answers those scripts ask the program for.
#pragma once

#include <span>
#include <string>

#include "internal/cli/command.h"

namespace tunnelsmith::cli {

// The hidden first word with which the scripts call the program back.
inline constexpr std::string_view kCompleteWord = "__complete";

// `completion` with `bash`, `zsh`, `fish` and `powershell`. `root` must outlive the command.
Command NewCompletionCommand(const Command* root);

// The answer to "PROGRAM __complete WORD... CURRENT", where CURRENT is the word being completed
// (empty for a new one): one candidate per line as "candidate\tdescription", then a last line
// ":files" when the shell should offer file names if no candidate fits, else ":none".
// Candidates: subcommands while no argument is given, flags for a word starting with "-",
// required flags not yet given for an empty word, and command names after `help`; the value of a
// text flag falls back to file names.
std::string Complete(const Command& root, std::span<const std::string> words);

}  // namespace tunnelsmith::cli
