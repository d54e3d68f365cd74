// Finding the command that a command line names, and what each command in the tree accepts.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/cli/command.h"

namespace tunnelsmith::cli {

// A command and the commands above it, root first; back() is the command itself.
using Chain = std::vector<const Command*>;

// "tunnelsmith completion bash".
std::string CommandPath(const Chain& chain);

// The flags a command lists under "Flags:": its own, its own persistent ones and -h/--help.
std::vector<FlagSpec> LocalFlags(const Command& command);
// The flags it lists under "Global Flags:": the persistent flags of the commands above it.
std::vector<FlagSpec> InheritedFlags(const Chain& chain);
// Every flag the command accepts.
std::vector<FlagSpec> AcceptedFlags(const Chain& chain);

struct Found {
  Chain chain;
  std::vector<std::string> words;  // the command line without the words that named commands
};

// Walks down from `root` along the leading words that are not flags. A flag word without "="
// that is not a bool flag of the current command is taken to carry the next word as its value
// ("--config FILE deploy"); empty words and words after "--" never name a command. A first word
// that names no command of the root fails with
//   unknown command "WORD" for "tunnelsmith"
// followed by the suggestion text; below the root an unknown word is left as an argument.
base::Result<Found> Find(const Command& root, std::span<const std::string> words);

// Names of the commands of `root` (not `help`) within two single-character edits of `word`, or
// beginning with it, both ignoring case; in registration order.
std::vector<std::string> Suggestions(const Command& root, std::string_view word);

}  // namespace tunnelsmith::cli
