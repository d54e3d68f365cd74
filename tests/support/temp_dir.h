// A fresh folder under /tmp for one test, removed with everything in it when the guard ends.
#pragma once

#include <string>

namespace tunnelsmith::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;
  // Writes `content` to File(name), creating parent folders; returns the path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The whole content of a file; throws when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace tunnelsmith::testing
