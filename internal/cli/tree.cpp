#include "internal/cli/tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace tunnelsmith::cli {
namespace {

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool IsBool(const std::vector<FlagSpec>& flags, auto FlagSpec::*field, auto key) {
  auto it = std::ranges::find(flags, key, field);
  return it != flags.end() && it->type == FlagType::kBool;
}

// Index of the first word that may name a subcommand of the command accepting `flags`.
std::optional<size_t> CommandWord(const std::vector<FlagSpec>& flags,
                                  std::span<const std::string> words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") return std::nullopt;
    if (w.empty()) continue;
    if (w[0] != '-') return i;
    if (w.find('=') != std::string::npos) continue;
    const bool carries_value = w.starts_with("--")
                                   ? !IsBool(flags, &FlagSpec::name, std::string_view(w).substr(2))
                                   : w.size() == 2 && !IsBool(flags, &FlagSpec::shorthand, w[1]);
    if (carries_value) ++i;
  }
  return std::nullopt;
}

std::string SuggestionText(const Command& root, std::string_view word) {
  std::vector<std::string> names = Suggestions(root, word);
  if (names.empty()) return "";
  std::string text = "\n\nDid you mean this?\n";
  for (const std::string& name : names) text += "\t" + name + "\n";
  return text;
}

}  // namespace

std::string CommandPath(const Chain& chain) {
  std::string path;
  for (const Command* c : chain) {
    if (!path.empty()) path += ' ';
    path += c->Name();
  }
  return path;
}

std::vector<FlagSpec> LocalFlags(const Command& command) {
  std::vector<FlagSpec> flags = command.flags;
  flags.insert(flags.end(), command.persistent_flags.begin(), command.persistent_flags.end());
  flags.push_back({"help", 'h', FlagType::kBool, "help for " + command.Name(), false});
  return flags;
}

std::vector<FlagSpec> InheritedFlags(const Chain& chain) {
  std::vector<FlagSpec> flags;
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    flags.insert(flags.end(), chain[i]->persistent_flags.begin(), chain[i]->persistent_flags.end());
  }
  return flags;
}

std::vector<FlagSpec> AcceptedFlags(const Chain& chain) {
  std::vector<FlagSpec> flags = LocalFlags(*chain.back());
  std::vector<FlagSpec> inherited = InheritedFlags(chain);
  flags.insert(flags.end(), inherited.begin(), inherited.end());
  return flags;
}

base::Result<Found> Find(const Command& root, std::span<const std::string> words) {
  Found found{{&root}, {words.begin(), words.end()}};
  while (!found.chain.back()->commands.empty()) {
    const Command& current = *found.chain.back();
    std::optional<size_t> at = CommandWord(AcceptedFlags(found.chain), found.words);
    if (!at) break;
    const std::string& word = found.words[*at];
    auto next =
        std::ranges::find_if(current.commands, [&](const Command& c) { return c.Name() == word; });
    if (next == current.commands.end()) {
      if (found.chain.size() > 1) break;
      return base::Fail(
          fmt::format("unknown command {} for {}{}", base::Quote(word),
                      base::Quote(CommandPath(found.chain)), SuggestionText(root, word)),
          base::ErrorKind::kInvalid);
    }
    found.chain.push_back(&*next);
    found.words.erase(found.words.begin() + static_cast<std::ptrdiff_t>(*at));
  }
  return found;
}

std::vector<std::string> Suggestions(const Command& root, std::string_view word) {
  const std::string typed = base::AsciiLower(word);
  std::vector<std::string> names;
  for (const Command& c : root.commands) {
    const std::string name = c.Name();
    if (name == "help") continue;
    const std::string lower = base::AsciiLower(name);
    if (EditDistance(typed, lower) <= 2 || lower.starts_with(typed)) names.push_back(name);
  }
  return names;
}

}  // namespace tunnelsmith::cli
