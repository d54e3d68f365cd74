#include "internal/config/config.h"

namespace tunnelsmith::config {

struct Config::Tree {};

Config::Config() = default;
Config::~Config() = default;
Config::Config(Config&&) noexcept = default;
Config& Config::operator=(Config&&) noexcept = default;

}  // namespace tunnelsmith::config
