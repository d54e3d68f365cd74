#include "internal/cli/command.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/output.h"
#include "internal/base/quote.h"
#include "internal/cli/completion.h"
#include "internal/cli/flags.h"
#include "internal/cli/help.h"
#include "internal/cli/stderr.h"
#include "internal/cli/tree.h"

namespace tunnelsmith::cli {

std::string Invocation::GetString(std::string_view flag) const {
  auto it = values_.find(flag);
  return it == values_.end() ? std::string() : it->second.text;
}

int64_t Invocation::GetInt(std::string_view flag) const {
  auto it = values_.find(flag);
  return it == values_.end() ? 0 : it->second.integer;
}

bool Invocation::GetBool(std::string_view flag) const { return GetInt(flag) != 0; }

bool Invocation::Changed(std::string_view flag) const { return values_.contains(flag); }

void Invocation::SetString(std::string_view flag, std::string value) {
  values_.insert_or_assign(std::string(flag), Value{std::move(value), 0});
}

void Invocation::SetInt(std::string_view flag, int64_t value) {
  values_.insert_or_assign(std::string(flag), Value{std::to_string(value), value});
}

void Invocation::SetBool(std::string_view flag, bool value) {
  values_.insert_or_assign(std::string(flag), Value{value ? "true" : "false", value ? 1 : 0});
}

namespace {

// The report of a parser error: "Error: MESSAGE", then what helps the user on, on standard error;
// the bare message once more on standard output.
int Report(const std::string& message, const std::string& follow_up) {
  WriteStderr("Error: " + message + "\n" + follow_up);
  base::WriteStdout(message + "\n");
  return 1;
}

int ReportWithUsage(const Chain& chain, const std::string& message) {
  return Report(message, UsageText(chain) + "\n");
}

}  // namespace

int Execute(Command root, const std::vector<std::string>& words, const Action& before_action) {
  if (!root.version.empty()) {
    root.flags.push_back({"version", '\0', FlagType::kBool, "version for " + root.Name(), false});
  }
  root.commands.push_back(NewHelpCommand(&root));
  root.commands.push_back(NewCompletionCommand(&root));
  if (!words.empty() && words.front() == kCompleteWord) {
    base::WriteStdout(Complete(root, std::span(words).subspan(1)));
    return 0;
  }

  base::Result<Found> found = Find(root, words);
  if (!found) {
    return Report(found.error().message(),
                  fmt::format("Run '{} --help' for usage.\n", CommandPath({&root})));
  }
  const Chain& chain = found->chain;
  const Command& command = *chain.back();

  const std::vector<FlagSpec> flags = AcceptedFlags(chain);
  base::Result<Invocation> invocation = ParseFlags(flags, found->words);
  if (!invocation) return ReportWithUsage(chain, invocation.error().message());
  // Help wins over the version; the root has no action, so either way nothing runs.
  if (!invocation->GetBool("help") && chain.size() == 1 && invocation->GetBool("version")) {
    base::WriteStdout(fmt::format("{} {}\n", root.Name(), root.version));
    return 0;
  }
  // A word below a command that only groups others names none of them (`completion tcsh`).
  if (!invocation->GetBool("help") && !command.action && chain.size() > 1 &&
      !command.commands.empty() && !invocation->args().empty()) {
    return Report(fmt::format("unknown command {} for {}", base::Quote(invocation->args()[0]),
                              base::Quote(CommandPath(chain))),
                  fmt::format("Run '{} --help' for usage.\n", CommandPath(chain)));
  }
  if (invocation->GetBool("help") || !command.action) {
    base::WriteStdout(HelpText(chain));
    return 0;
  }

  before_action(*invocation);

  const size_t received = invocation->args().size();
  if (command.exact_args && received != static_cast<size_t>(*command.exact_args)) {
    return ReportWithUsage(
        chain, fmt::format("accepts {} arg(s), received {}", *command.exact_args, received));
  }
  std::vector<std::string> missing;
  for (const FlagSpec& flag : flags) {
    if (flag.required && !invocation->Changed(flag.name) &&
        !(flag.waived && flag.waived(*invocation))) {
      missing.push_back(flag.name);
    }
  }
  if (!missing.empty()) {
    std::ranges::sort(missing);
    return ReportWithUsage(
        chain, fmt::format("required flag(s) \"{}\" not set", fmt::join(missing, "\", \"")));
  }

  command.action(*invocation);
  return 0;
}

}  // namespace tunnelsmith::cli
