// The command tree and its dispatcher: one table of commands with their use texts, descriptions,
// argument rules, flags and actions feeds dispatch, help, usage, suggestions and completion.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunnelsmith::cli {

enum class FlagType { kString, kInt };

struct FlagSpec {
  std::string name;       // long form without dashes: "container"
  char shorthand = '\0';  // one-letter form, or '\0' for none
  FlagType type = FlagType::kString;
  std::string description;  // "Container name (required)"
  bool required = false;
};

// What an action receives: its positional arguments and the values of its flags (local and
// persistent). A flag that was not given reads as its zero value.
class Invocation {
 public:
  const std::vector<std::string>& args() const { return args_; }
  std::string GetString(std::string_view flag) const;
  int64_t GetInt(std::string_view flag) const;
  bool Changed(std::string_view flag) const;

  // Used by the dispatcher.
  void AddArg(std::string arg) { args_.push_back(std::move(arg)); }
  void SetString(std::string_view flag, std::string value);
  void SetInt(std::string_view flag, int64_t value);

 private:
  struct Value {
    std::string name;
    std::string text;
    int64_t integer = 0;
  };
  const Value* Find(std::string_view flag) const;

  std::vector<std::string> args_;
  std::vector<Value> values_;
};

struct Command {
  std::string use;  // "deploy SERVICE_NAME": the name is the first word
  std::string short_description;
  std::string long_description;
  std::optional<int> exact_args;                  // no rule when absent: any arguments are ignored
  std::vector<FlagSpec> flags;                    // local flags
  std::vector<FlagSpec> persistent_flags;         // accepted by this command and all below it
  std::function<void(const Invocation&)> action;  // empty: the command prints its help
  std::vector<Command> commands;                  // subcommands in registration order

  std::string Name() const { return use.substr(0, use.find(' ')); }
};

// Runs one invocation of the program: `words` are argv[1..]. Adds the standard `help` and
// `completion` commands and the -h/--help flags, dispatches, and calls `before_action` (the
// configuration hook) before any action runs. Returns the exit status; parser errors are
// reported on standard error and repeated on standard output.
int Execute(Command root, const std::vector<std::string>& words,
            const std::function<void(const Invocation&)>& before_action);

}  // namespace tunnelsmith::cli
