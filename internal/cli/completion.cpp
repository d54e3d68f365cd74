#include "internal/cli/completion.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "internal/base/output.h"
#include "internal/cli/tree.h"

namespace tunnelsmith::cli {
namespace {

// "@PROGRAM@" stands for the program's name.
constexpr std::string_view kBashScript = R"(# bash completion for @PROGRAM@
# Load it in the current shell with:  source <(@PROGRAM@ completion bash)

_@PROGRAM@_complete() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local out line directive=:none
    out=$("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null) || return 0
    COMPREPLY=()
    while IFS= read -r line; do
        case $line in
            '') ;;
            :*) directive=$line ;;
            *) COMPREPLY+=("${line%%$'\t'*}") ;;
        esac
    done <<< "$out"
    if [[ ${#COMPREPLY[@]} -eq 0 && $directive == :files ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    return 0
}

complete -F _@PROGRAM@_complete @PROGRAM@
)";

constexpr std::string_view kZshScript = R"(#compdef @PROGRAM@
# zsh completion for @PROGRAM@
# Load it in the current shell with:  source <(@PROGRAM@ completion zsh)

_@PROGRAM@() {
    local -a lines candidates
    local line directive=:none
    lines=("${(@f)$("${words[1]}" __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}")
    for line in "${lines[@]}"; do
        case $line in
            '') ;;
            :*) directive=$line ;;
            *$'\t'*) candidates+=("${${line%%$'\t'*}//:/\\:}:${line#*$'\t'}") ;;
            *) candidates+=("${line//:/\\:}") ;;
        esac
    done
    if (( ${#candidates} )); then
        _describe 'completions' candidates
    elif [[ $directive == :files ]]; then
        _files
    fi
}

if [[ $funcstack[1] == _@PROGRAM@ ]]; then
    _@PROGRAM@ "$@"
else
    compdef _@PROGRAM@ @PROGRAM@
fi
)";

constexpr std::string_view kFishScript = R"(# fish completion for @PROGRAM@
# Load it in the current shell with:  @PROGRAM@ completion fish | source

function __@PROGRAM@_complete
    set -l words (commandline -opc)
    set -l current (commandline -ct)
    set -l directive :none
    set -l found 0
    for line in ($words[1] __complete $words[2..-1] $current 2>/dev/null)
        switch $line
            case ''
            case ':*'
                set directive $line
            case '*'
                echo $line
                set found 1
        end
    end
    if test $found -eq 0 -a "$directive" = :files
        __fish_complete_path $current
    end
end

complete -c @PROGRAM@ -f -a '(__@PROGRAM@_complete)'
)";

constexpr std::string_view kPowershellScript = R"(# powershell completion for @PROGRAM@
# Load it in the current shell with:  @PROGRAM@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName '@PROGRAM@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $elements = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    $program = $elements[0]
    $words = @()
    if ($elements.Count -gt 1) { $words = @($elements[1..($elements.Count - 1)]) }
    if ($WordToComplete -eq '') {
        # Only the standard passing mode hands an empty argument to a native program.
        if ($PSNativeCommandArgumentPassing -eq 'Standard') { $words += '' } else { $words += '""' }
    }
    $results = @()
    foreach ($line in @(& $program __complete @words 2>$null)) {
        if ($line -eq '') { continue }
        if ($line.StartsWith(':')) { continue }
        $name, $description = $line -split "`t", 2
        if (-not $description) { $description = $name }
        $results += [System.Management.Automation.CompletionResult]::new(
            $name, $name, 'ParameterValue', $description)
    }
    # With no results PowerShell offers file names on its own.
    $results
}
)";

struct Shell {
  std::string_view name;
  std::string_view script;
  std::string_view load;     // how to load it into the current session
  std::string_view install;  // how to load it into every new session
};

constexpr Shell kShells[] = {
    {"bash", kBashScript, "\tsource <(@PROGRAM@ completion bash)",
     "To load completions for every new session, execute once:\n\n"
     "\t@PROGRAM@ completion bash > /etc/bash_completion.d/@PROGRAM@\n\n"
     "You will need to start a new shell for this setup to take effect."},
    {"zsh", kZshScript, "\tsource <(@PROGRAM@ completion zsh)",
     "To load completions for every new session, execute once:\n\n"
     "\t@PROGRAM@ completion zsh > \"${fpath[1]}/_@PROGRAM@\"\n\n"
     "If shell completion is not already enabled in your environment, enable it once with:\n\n"
     "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
     "You will need to start a new shell for this setup to take effect."},
    {"fish", kFishScript, "\t@PROGRAM@ completion fish | source",
     "To load completions for every new session, execute once:\n\n"
     "\t@PROGRAM@ completion fish > ~/.config/fish/completions/@PROGRAM@.fish\n\n"
     "You will need to start a new shell for this setup to take effect."},
    {"powershell", kPowershellScript,
     "\t@PROGRAM@ completion powershell | Out-String | Invoke-Expression",
     "To load completions for every new session, add the output of the above command to your\n"
     "powershell profile."},
};

std::string WithProgram(std::string_view text, const std::string& program) {
  std::string out;
  constexpr std::string_view kMark = "@PROGRAM@";
  size_t from = 0;
  for (size_t at; (at = text.find(kMark, from)) != std::string_view::npos;
       from = at + kMark.size()) {
    out.append(text.substr(from, at - from)).append(program);
  }
  return out.append(text.substr(from));
}

// What the words before the one being completed have given.
struct Given {
  std::set<std::string> flags;
  size_t args = 0;
  const FlagSpec* awaiting_value = nullptr;  // the last word was a flag still missing its value
  bool after_dashes = false;
};

Given Scan(const std::vector<FlagSpec>& flags, std::span<const std::string> words) {
  auto by_name = [&](std::string_view name) {
    auto it = std::ranges::find(flags, name, &FlagSpec::name);
    return it == flags.end() ? nullptr : &*it;
  };
  auto by_letter = [&](char letter) {
    auto it = std::ranges::find(flags, letter, &FlagSpec::shorthand);
    return letter == '\0' || it == flags.end() ? nullptr : &*it;
  };
  Given given;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    given.awaiting_value = nullptr;
    if (given.after_dashes || w.size() < 2 || w[0] != '-') {
      ++given.args;
    } else if (w == "--") {
      given.after_dashes = true;
    } else if (w[1] == '-') {
      const size_t eq = w.find('=');
      const FlagSpec* flag = by_name(std::string_view(w).substr(2, eq - 2));
      if (flag == nullptr) continue;
      given.flags.insert(flag->name);
      if (eq == std::string::npos && flag->type != FlagType::kBool) {
        if (i + 1 < words.size()) {
          ++i;
        } else {
          given.awaiting_value = flag;
        }
      }
    } else {
      for (size_t j = 1; j < w.size(); ++j) {
        const FlagSpec* flag = by_letter(w[j]);
        if (flag == nullptr) break;
        given.flags.insert(flag->name);
        if (flag->type == FlagType::kBool) continue;
        if (j + 1 == w.size()) {
          if (i + 1 < words.size()) {
            ++i;
          } else {
            given.awaiting_value = flag;
          }
        }
        break;
      }
    }
  }
  return given;
}

void AddCommands(std::string& out, const Command& command, std::string_view prefix) {
  std::vector<const Command*> sorted;
  for (const Command& c : command.commands) sorted.push_back(&c);
  std::ranges::sort(sorted, {}, &Command::Name);
  for (const Command* c : sorted) {
    if (c->Name().starts_with(prefix)) out += c->Name() + "\t" + c->short_description + "\n";
  }
}

}  // namespace

Command NewCompletionCommand(const Command* root) {
  const std::string program = root->Name();
  Command completion;
  completion.use = "completion";
  // The command list's line for it, which users and their scripts know as it stands.
  completion.short_description = "Generate the autocompletion script for the specified shell";
  completion.long_description = WithProgram(
      "Generate the autocompletion script for @PROGRAM@ for the shell that a subcommand names.\n"
      "See the help of each shell's command for how to load the script.",
      program);
  for (const Shell& shell : kShells) {
    Command c;
    c.use = std::string(shell.name);
    c.short_description = fmt::format("Generate the autocompletion script for {}", shell.name);
    c.long_description =
        WithProgram(fmt::format("Generate the autocompletion script for the {} shell.\n\n"
                                "To load completions in your current shell session:\n\n{}\n\n{}",
                                shell.name, shell.load, shell.install),
                    program);
    c.exact_args = 0;
    c.action = [script = WithProgram(shell.script, program)](const Invocation&) {
      base::WriteStdout(script);
    };
    completion.commands.push_back(std::move(c));
  }
  return completion;
}

std::string Complete(const Command& root, std::span<const std::string> words) {
  const std::string current = words.empty() ? "" : words.back();
  base::Result<Found> found = Find(root, words.first(words.empty() ? 0 : words.size() - 1));
  if (!found) return ":none\n";
  const Chain& chain = found->chain;
  const Command& command = *chain.back();
  std::vector<FlagSpec> flags = AcceptedFlags(chain);
  std::ranges::sort(flags, {}, &FlagSpec::name);
  const Given given = Scan(flags, found->words);

  if (given.awaiting_value != nullptr) {
    return given.awaiting_value->type == FlagType::kString ? ":files\n" : ":none\n";
  }
  std::string out;
  if (current.starts_with("-") && !given.after_dashes) {
    for (const FlagSpec& flag : flags) {
      if (given.flags.contains(flag.name)) continue;
      if (("--" + flag.name).starts_with(current)) {
        out += "--" + flag.name + "\t" + flag.description + "\n";
      }
      if (flag.shorthand != '\0' && fmt::format("-{}", flag.shorthand).starts_with(current)) {
        out += fmt::format("-{}\t{}\n", flag.shorthand, flag.description);
      }
    }
    return out + ":none\n";
  }
  if (chain.size() == 2 && command.Name() == "help") {
    // help takes a path of command names.
    std::vector<std::string> path;
    for (size_t i = 0; i < found->words.size(); ++i) {
      if (!found->words[i].starts_with("-")) path.push_back(found->words[i]);
    }
    base::Result<Found> topic = Find(root, path);
    if (topic && topic->words.empty()) AddCommands(out, *topic->chain.back(), current);
  } else if (given.args == 0) {
    AddCommands(out, command, current);
  }
  if (current.empty()) {
    for (const FlagSpec& flag : flags) {
      if (flag.required && !given.flags.contains(flag.name)) {
        out += "--" + flag.name + "\t" + flag.description + "\n";
      }
    }
  }
  return out + ":none\n";
}

}  // namespace tunnelsmith::cli
