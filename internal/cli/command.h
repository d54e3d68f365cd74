// The command tree and its dispatcher: one table of commands with their use texts, descriptions,
// argument rules, flags and actions feeds dispatch, help, usage, suggestions and completion.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tunnelsmith::cli {

enum class FlagType { kString, kInt, kBool };

class Invocation;

struct FlagSpec {
  std::string name;       // long form without dashes: "container"
  char shorthand = '\0';  // one-letter form, or '\0' for none
  FlagType type = FlagType::kString;
  std::string description;  // "Container name (required)"
  bool required = false;
  // A required flag that this invocation may leave out (it sees the other flags' values).
  std::function<bool(const Invocation&)> waived{};
};

// What an action receives: its positional arguments and the values of its flags (local and
// persistent). A flag that was not given reads as its zero value ("", 0, false); given more than
// once, the last value counts.
class Invocation {
 public:
  const std::vector<std::string>& args() const { return args_; }
  std::string GetString(std::string_view flag) const;
  int64_t GetInt(std::string_view flag) const;
  bool GetBool(std::string_view flag) const;
  // Whether the flag was given on the command line, whatever its value.
  bool Changed(std::string_view flag) const;

  // Used by the flag parser.
  void AddArg(std::string arg) { args_.push_back(std::move(arg)); }
  void SetString(std::string_view flag, std::string value);
  void SetInt(std::string_view flag, int64_t value);
  void SetBool(std::string_view flag, bool value);

 private:
  struct Value {
    std::string text;
    int64_t integer = 0;
  };

  std::vector<std::string> args_;
  std::map<std::string, Value, std::less<>> values_;
};

using Action = std::function<void(const Invocation&)>;

struct Command {
  std::string use;  // "deploy SERVICE_NAME": the name is the first word
  std::string short_description;
  std::string long_description;
  std::optional<int> exact_args;           // no rule when absent: any arguments are ignored
  std::vector<FlagSpec> flags;             // local flags
  std::vector<FlagSpec> persistent_flags;  // accepted by this command and all below it
  Action action;                           // empty: the command prints its help
  std::vector<Command> commands;           // subcommands in registration order
  // On the root only: when set, the root takes a --version flag that prints "NAME VERSION".
  std::string version;

  std::string Name() const { return use.substr(0, use.find(' ')); }
};

// Runs one invocation of the program: `words` are argv[1..]. Adds the standard `help` and
// `completion` commands, the -h/--help flags and, when the root has a version, its --version
// flag; dispatches, and calls `before_action` (the configuration hook) before any action runs.
// Help and the version are printed without running the hook. Returns the exit status: 0 when an
// action returned or help or the version was printed, 1 on a parser error, which is reported on
// standard error and repeated on standard output.
int Execute(Command root, const std::vector<std::string>& words, const Action& before_action);

}  // namespace tunnelsmith::cli
