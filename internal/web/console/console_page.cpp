#include "internal/web/console/console_page.h"

#include <string>

#include "internal/web/routing.h"

namespace tunnelsmith::web {
namespace {

struct Asset {
  std::string_view path;
  std::string_view type;
  const std::string_view* text;
};

constexpr Asset kAssets[] = {
    {"/console", "text/html; charset=utf-8", &kConsoleHtml},
    {"/console/console.js", "text/javascript; charset=utf-8", &kConsoleJs},
    {"/console/texts.js", "text/javascript; charset=utf-8", &kConsoleTexts},
    {"/console/console.css", "text/css; charset=utf-8", &kConsoleCss},
};

constexpr std::string_view kPaths[] = {kAssets[0].path, kAssets[1].path, kAssets[2].path,
                                       kAssets[3].path};

}  // namespace

std::span<const std::string_view> ConsolePaths() { return kPaths; }

void ServeConsole(Response& w, const Request& r) {
  w.header.Set("Content-Security-Policy", std::string(kConsolePolicy));
  w.header.Set("X-Content-Type-Options", "nosniff");
  w.header.Set("Referrer-Policy", "no-referrer");
  w.header.Set("X-Frame-Options", "DENY");
  w.header.Set("Cache-Control", "no-cache");
  if (r.method != "GET" && r.method != "HEAD") {
    w.header.Set("Allow", "GET, HEAD");
    return Error(w, "405 method not allowed", 405);
  }
  for (const Asset& asset : kAssets) {
    if (PathMatches(r.path, asset.path)) {
      w.header.Set("Content-Type", std::string(asset.type));
      w.status = 200;
      w.body.assign(*asset.text);
      return;
    }
  }
  Error(w, "404 page not found", 404);
}

}  // namespace tunnelsmith::web
