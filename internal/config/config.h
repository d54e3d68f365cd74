// The configuration: one file (YAML by default) plus environment overrides, loaded once before a
// command runs and read through typed lookups with lenient conversions. There are no defaults: an
// absent key reads as "", 0 or the empty list. Problems with the file are silent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tunnelsmith::config {

class Config {
 public:
  Config();
  ~Config();
  Config(Config&&) noexcept;
  Config& operator=(Config&&) noexcept;

  // Loads the file named by `cfg_file`, or searches ./config when it is empty; logs
  // "Using config file: PATH" on success and nothing on any failure.
  void Load(const std::string& cfg_file);

  std::string GetString(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  std::vector<std::string> GetStringList(std::string_view key) const;

 private:
  struct Tree;
  std::unique_ptr<Tree> tree_;
};

}  // namespace tunnelsmith::config
