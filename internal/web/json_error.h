// The reason in a JSON library error, fit to show to a caller.
#pragma once

#include <exception>
#include <string>

namespace tunnelsmith::web {

// The message of a JSON parser or type error without the library's bracketed identifier:
// "parse error at line 1, column 1: syntax error while parsing value - invalid literal; ...".
std::string JsonErrorText(const std::exception& e);

}  // namespace tunnelsmith::web
