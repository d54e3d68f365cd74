// The management console in the browser: one page, its script, its texts and its style sheet,
// embedded from the files beside this one at build time and served under /console with a
// Content-Security-Policy that allows nothing but these files and the API of the same origin.
#pragma once

#include <span>
#include <string_view>

#include "internal/web/http.h"

namespace tunnelsmith::web {

// The files, as embedded (cmake/embed.cmake).
extern const std::string_view kConsoleHtml;
extern const std::string_view kConsoleJs;
extern const std::string_view kConsoleTexts;
extern const std::string_view kConsoleCss;

// The paths ServeConsole answers: "/console" and one per file.
std::span<const std::string_view> ConsolePaths();

// The Content-Security-Policy of every console reply: scripts, styles and requests of the same
// origin only, no inline code, no frames, no forms posted anywhere.
inline constexpr std::string_view kConsolePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// GET and HEAD of one of ConsolePaths(): the file with its type, the policy, nosniff, no
// referrer and no caching beyond revalidation; other methods get 405 with Allow "GET, HEAD".
void ServeConsole(Response& w, const Request& r);

}  // namespace tunnelsmith::web
