#include "internal/cli/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "internal/base/parse_int.h"
#include "internal/base/quote.h"

namespace tunnelsmith::cli {
namespace {

using base::Fail;

base::Result<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return Fail("parsing " + base::Quote(text) + ": invalid syntax", base::ErrorKind::kInvalid);
}

base::Status SetFlag(Invocation& invocation, const FlagSpec& flag, std::string value) {
  auto invalid = [&](const base::Error& reason) {
    return Fail(fmt::format("invalid argument {} for {} flag: {}", base::Quote(value),
                            base::Quote(FlagDisplayName(flag)), reason.message()),
                base::ErrorKind::kInvalid);
  };
  switch (flag.type) {
    case FlagType::kString:
      invocation.SetString(flag.name, std::move(value));
      break;
    case FlagType::kInt: {
      base::Result<int64_t> n = base::ParseInt(value);
      if (!n) return invalid(n.error());
      invocation.SetInt(flag.name, *n);
      break;
    }
    case FlagType::kBool: {
      base::Result<bool> b = ParseBool(value);
      if (!b) return invalid(b.error());
      invocation.SetBool(flag.name, *b);
      break;
    }
  }
  return {};
}

class Parser {
 public:
  Parser(std::span<const FlagSpec> flags, std::span<const std::string> words)
      : flags_(flags), words_(words) {}

  base::Result<Invocation> Run() {
    while (next_ < words_.size()) {
      const std::string& word = words_[next_++];
      if (word.size() < 2 || word[0] != '-') {
        invocation_.AddArg(word);
      } else if (word == "--") {
        while (next_ < words_.size()) invocation_.AddArg(words_[next_++]);
      } else if (word[1] == '-') {
        TRY(Long(word));
      } else {
        TRY(Shorts(word));
      }
    }
    return std::move(invocation_);
  }

 private:
  const FlagSpec* ByName(std::string_view name) const {
    auto it = std::ranges::find(flags_, name, &FlagSpec::name);
    return it == flags_.end() ? nullptr : &*it;
  }

  const FlagSpec* ByShorthand(char letter) const {
    if (letter == '\0') return nullptr;  // the mark of "no one-letter form"
    auto it = std::ranges::find(flags_, letter, &FlagSpec::shorthand);
    return it == flags_.end() ? nullptr : &*it;
  }

  std::optional<std::string> TakeNextWord() {
    if (next_ == words_.size()) return std::nullopt;
    return words_[next_++];
  }

  // "--name", "--name=value", "--name value".
  base::Status Long(const std::string& word) {
    std::string_view name = std::string_view(word).substr(2);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + word, base::ErrorKind::kInvalid);
    }
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const FlagSpec* flag = ByName(name);
    if (flag == nullptr) {
      return Fail(fmt::format("unknown flag: --{}", name), base::ErrorKind::kInvalid);
    }
    if (!value && flag->type == FlagType::kBool) value = "true";
    if (!value) value = TakeNextWord();
    if (!value) return Fail("flag needs an argument: " + word, base::ErrorKind::kInvalid);
    return SetFlag(invocation_, *flag, std::move(*value));
  }

  // "-p8080", "-p=8080", "-p 8080", and groups such as "-hp8080".
  base::Status Shorts(const std::string& word) {
    const std::string_view group = std::string_view(word).substr(1);
    for (size_t i = 0; i < group.size();) {
      const FlagSpec* flag = ByShorthand(group[i]);
      if (flag == nullptr) {
        return Fail(fmt::format("unknown shorthand flag: {} in -{}",
                                base::QuoteChar(group.substr(i)), group),
                    base::ErrorKind::kInvalid);
      }
      const std::string_view rest = group.substr(i + 1);
      std::optional<std::string> value;
      if (!rest.empty() && rest[0] == '=') {
        value = std::string(rest.substr(1));
        i = group.size();
      } else if (flag->type == FlagType::kBool) {
        value = "true";
        ++i;
      } else if (!rest.empty()) {
        value = std::string(rest);
        i = group.size();
      } else {
        value = TakeNextWord();
        i = group.size();
        if (!value) {
          return Fail(fmt::format("flag needs an argument: {} in -{}",
                                  base::QuoteChar(group.substr(group.size() - 1)), group),
                      base::ErrorKind::kInvalid);
        }
      }
      TRY(SetFlag(invocation_, *flag, std::move(*value)));
    }
    return {};
  }

  std::span<const FlagSpec> flags_;
  std::span<const std::string> words_;
  size_t next_ = 0;
  Invocation invocation_;
};

}  // namespace

base::Result<Invocation> ParseFlags(std::span<const FlagSpec> flags,
                                    std::span<const std::string> words) {
  return Parser(flags, words).Run();
}

std::string FlagDisplayName(const FlagSpec& flag) {
  if (flag.shorthand == '\0') return "--" + flag.name;
  return fmt::format("-{}, --{}", flag.shorthand, flag.name);
}

std::string FlagUsages(std::vector<FlagSpec> flags) {
  std::ranges::sort(flags, {}, &FlagSpec::name);
  std::vector<std::string> columns;
  size_t width = 0;
  for (const FlagSpec& flag : flags) {
    std::string column = flag.shorthand == '\0'
                             ? "      --" + flag.name
                             : fmt::format("  -{}, --{}", flag.shorthand, flag.name);
    if (flag.type == FlagType::kString) column += " string";
    if (flag.type == FlagType::kInt) column += " int";
    width = std::max(width, column.size());
    columns.push_back(std::move(column));
  }
  std::string out;
  for (size_t i = 0; i < flags.size(); ++i) {
    // A description of several lines keeps its later lines under its first.
    std::string description = flags[i].description;
    for (size_t at = 0; (at = description.find('\n', at)) != std::string::npos; at += width + 4) {
      description.insert(at + 1, width + 3, ' ');
    }
    out += fmt::format("{:<{}}   {}\n", columns[i], width, description);
  }
  return out;
}

}  // namespace tunnelsmith::cli
