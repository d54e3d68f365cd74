// The configuration: one file plus environment overrides, loaded once before a command runs and
// read through typed lookups with lenient conversions. There are no defaults: an absent key reads
// as "", 0 or the empty list. Loading logs no problem with the file; Problem() says what it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/value.h"

namespace tunnelsmith::config {

// Names a folder that the search takes as the root of /etc/tunnelsmith. Tests only: an installed
// program never has it set.
inline constexpr const char* kTestRootVariable = "TUNNELSMITH_TEST_ROOT";

class Config {
 public:
  // Loads the file named by `cfg_file`, whose extension picks the format (yaml or yml, json,
  // toml, env or dotenv), or, when it is empty, the first of config.json, config.toml,
  // config.yaml, config.yml, config.properties, config.props, config.prop, config.hcl,
  // config.tfvars, config.dotenv, config.env, config.ini and config that exists under ./config,
  // else the first of the same names under /etc/tunnelsmith, read as YAML whatever its name.
  // Logs "Using config file: PATH" on success (PATH as given, or absolute when found by the
  // search) and nothing on any failure, which leaves the file's settings empty.
  void Load(const std::string& cfg_file);

  // Why the last Load took nothing from the file it was given or found: the file could not be
  // read ("open PATH: no such file or directory") or parsed ("PATH: yaml: ..."), and whether it
  // was named by `cfg_file` or found by the search. Nothing when a file loaded, when there was
  // none, or when the name given picks no format with a reader. Load itself logs none of this.
  struct LoadProblem {
    std::string message;
    bool named = false;
  };
  const std::optional<LoadProblem>& Problem() const { return problem_; }

  // Typed lookups (conversions in value.h). The key is matched ignoring case. An environment
  // variable named by the whole key in upper case, dots kept (DATABASE.PATH), wins when it is set
  // and not empty; otherwise the file's entry is found by following the dotted parts through
  // nested mappings, where an entry named by several parts at once ("database.path") counts too.
  std::string GetString(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  std::vector<std::string> GetStringList(std::string_view key) const;

 private:
  std::optional<Value> Lookup(std::string_view key) const;

  Value::Map settings_;
  std::optional<LoadProblem> problem_;
};

}  // namespace tunnelsmith::config
