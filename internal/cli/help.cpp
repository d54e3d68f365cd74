#include "internal/cli/help.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/output.h"
#include "internal/base/quote.h"
#include "internal/cli/flags.h"
#include "internal/cli/stderr.h"

namespace tunnelsmith::cli {
namespace {

// Command names in listings are padded to the longest sibling name, but never less than 11.
constexpr size_t kMinNamePadding = 11;

std::string TrimRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' ||
                           text.back() == '\r' || text.back() == '\v' || text.back() == '\f')) {
    text.pop_back();
  }
  return text;
}

std::string UseLine(const Chain& chain) {
  const Command& command = *chain.back();
  std::string line = command.use;
  if (chain.size() > 1) line = CommandPath(Chain(chain.begin(), chain.end() - 1)) + " " + line;
  // Every command takes at least -h/--help.
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string CommandList(const Command& command) {
  std::vector<const Command*> sorted;
  size_t padding = kMinNamePadding;
  for (const Command& c : command.commands) {
    sorted.push_back(&c);
    padding = std::max(padding, c.Name().size());
  }
  std::ranges::sort(sorted, {}, &Command::Name);
  std::string out;
  for (const Command* c : sorted) {
    out += fmt::format("\n  {:<{}} {}", c->Name(), padding, c->short_description);
  }
  return out;
}

// %#q of a list of words: [`a` `b`], each word in back quotes where it can stand in them.
std::string BackQuotedList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (const std::string& w : words) {
    if (out.size() > 1) out += ' ';
    const bool plain = std::ranges::none_of(w, [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return c == '`' || u < 0x20 || u == 0x7F || u >= 0x80;
    });
    out += plain ? "`" + w + "`" : base::Quote(w);
  }
  return out + "]";
}

}  // namespace

std::string UsageText(const Chain& chain) {
  const Command& command = *chain.back();
  const std::string path = CommandPath(chain);
  const bool has_commands = !command.commands.empty();
  std::string out = "Usage:";
  if (command.action) out += "\n  " + UseLine(chain);
  if (has_commands) out += "\n  " + path + " [command]";
  if (has_commands) out += "\n\nAvailable Commands:" + CommandList(command);
  out += "\n\nFlags:\n" + TrimRight(FlagUsages(LocalFlags(command)));
  if (std::vector<FlagSpec> inherited = InheritedFlags(chain); !inherited.empty()) {
    out += "\n\nGlobal Flags:\n" + TrimRight(FlagUsages(std::move(inherited)));
  }
  if (has_commands) {
    out +=
        fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", path);
  }
  return out + "\n";
}

std::string HelpText(const Chain& chain) {
  const Command& command = *chain.back();
  std::string description = TrimRight(command.long_description.empty() ? command.short_description
                                                                       : command.long_description);
  if (!description.empty()) description += "\n\n";
  return description + UsageText(chain);
}

Command NewHelpCommand(const Command* root) {
  Command help;
  help.use = "help [command]";
  help.short_description = "Help about any command";
  help.long_description = fmt::format(
      "Help shows the help of any command.\n"
      "Type {} help [path to command] for the full details of that command.",
      root->Name());
  help.action = [root](const Invocation& invocation) {
    base::Result<Found> found = Find(*root, invocation.args());
    if (!found) {
      WriteStderr(fmt::format("Unknown help topic {}\n", BackQuotedList(invocation.args())) +
                  UsageText({root}));
      return;
    }
    base::WriteStdout(HelpText(found->chain));
  };
  return help;
}

}  // namespace tunnelsmith::cli
