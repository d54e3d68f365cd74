#include "internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/config/formats.h"
#include "internal/log/logger.h"

namespace tunnelsmith::config {
namespace {

enum class Format { kYaml, kJson, kToml, kDotenv, kNoReader };

constexpr std::string_view kSearchNames[] = {
    "config.json",  "config.toml", "config.yaml", "config.yml",    "config.properties",
    "config.props", "config.prop", "config.hcl",  "config.tfvars", "config.dotenv",
    "config.env",   "config.ini",  "config",
};

// The format named by the extension of `path` (the text after the last "." of its file name),
// compared exactly as written; nothing for a name without one or with an unknown one.
std::optional<Format> FormatOf(const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (ext == "yaml" || ext == "yml") return Format::kYaml;
  if (ext == "json") return Format::kJson;
  if (ext == "toml") return Format::kToml;
  if (ext == "env" || ext == "dotenv") return Format::kDotenv;
  for (std::string_view known : {"properties", "props", "prop", "hcl", "tfvars", "ini"}) {
    if (ext == known) return Format::kNoReader;
  }
  return std::nullopt;
}

// The installed configuration's folder. Tests put it under a scratch root of their own through
// kTestRootVariable; an installed program reads the real one.
std::string SystemConfigDir() {
  const char* root = std::getenv(kTestRootVariable);
  return std::string(root == nullptr ? "" : root) + "/etc/tunnelsmith";
}

// The first of kSearchNames that exists and is not a folder, in ./config, then in the system
// folder.
std::optional<std::string> SearchConfigDirs() {
  std::vector<std::filesystem::path> dirs;
  std::error_code ec;
  if (std::filesystem::path local = std::filesystem::absolute("config", ec); !ec) {
    dirs.push_back(std::move(local));
  }
  dirs.emplace_back(SystemConfigDir());
  for (const std::filesystem::path& dir : dirs) {
    for (std::string_view name : kSearchNames) {
      const std::string path = (dir / name).string();
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return path;
    }
  }
  return std::nullopt;
}

// The whole content of `path`; nothing when it cannot be opened or read (a folder, say), and
// then `problem` says why ("open PATH: no such file or directory").
std::optional<std::string> ReadWhole(const std::string& path, std::string& problem) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    problem = base::SystemError("open " + path, error).message();
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (n < 0) {
    const int error = errno;
    problem = base::SystemError("read " + path, error).message();
  }
  ::close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

base::Result<Value> Parse(Format format, std::string_view text) {
  switch (format) {
    case Format::kYaml:
      return ParseYaml(text);
    case Format::kJson:
      return ParseJson(text);
    case Format::kToml:
      return ParseToml(text);
    case Format::kDotenv:
      return ParseDotenv(text);
    case Format::kNoReader:
      break;
  }
  return base::Fail("no reader for this format");
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The entry at `parts` below `map`, trying the longest run of parts as one key first, so that
// "database.path" is found both as a key of its own and as "path" inside "database". Null
// entries count as absent.
const Value* Search(const Value::Map& map, std::span<const std::string> parts) {
  for (size_t n = parts.size(); n > 0; --n) {
    std::string key = parts[0];
    for (size_t i = 1; i < n; ++i) key += "." + parts[i];
    auto it = map.find(key);
    if (it == map.end()) continue;
    const Value& value = it->second;
    if (n == parts.size()) {
      if (!value.IsNull()) return &value;
    } else if (const Value::Map* inner = value.AsMap()) {
      if (const Value* found = Search(*inner, parts.subspan(n))) return found;
    }
  }
  return nullptr;
}

}  // namespace

void Config::Load(const std::string& cfg_file) {
  settings_.clear();
  problem_.reset();
  std::string path = cfg_file;
  Format format = Format::kYaml;
  if (!path.empty()) {
    std::optional<Format> named = FormatOf(path);
    if (!named) return;
    format = *named;
  } else {
    std::optional<std::string> found = SearchConfigDirs();
    if (!found) return;
    path = *found;
  }
  std::string problem;
  std::optional<std::string> text = ReadWhole(path, problem);
  if (!text) {
    problem_ = LoadProblem{.message = std::move(problem), .named = !cfg_file.empty()};
    return;
  }
  base::Result<Value> parsed = Parse(format, *text);
  if (!parsed) {
    // A format without a reader is no fault of the file.
    if (format != Format::kNoReader) {
      problem_ = LoadProblem{.message = path + ": " + parsed.error().message(),
                             .named = !cfg_file.empty()};
    }
    return;
  }
  settings_ = std::move(*std::get_if<Value::Map>(&parsed->data));
  log::Printf("Using config file: {}", path);
}

std::optional<Value> Config::Lookup(std::string_view key) const {
  const std::string lowered = base::AsciiLower(key);
  if (const char* env = std::getenv(Upper(lowered).c_str()); env != nullptr && *env != '\0') {
    return Value{std::string(env)};
  }
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    const size_t dot = lowered.find('.', from);
    parts.push_back(lowered.substr(from, dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  if (const Value* value = Search(settings_, parts)) return *value;
  return std::nullopt;
}

std::string Config::GetString(std::string_view key) const {
  std::optional<Value> value = Lookup(key);
  return value ? ToText(*value) : std::string();
}

int64_t Config::GetInt(std::string_view key) const {
  std::optional<Value> value = Lookup(key);
  return value ? ToInt(*value) : 0;
}

std::vector<std::string> Config::GetStringList(std::string_view key) const {
  std::optional<Value> value = Lookup(key);
  return value ? ToTextList(*value) : std::vector<std::string>();
}

}  // namespace tunnelsmith::config
