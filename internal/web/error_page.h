// The page a visitor sees instead of Traefik's bare "Bad Gateway" when a published service does
// not answer (the "errors" middleware of traefik.error_page_url): in the landing page's language
// and look, which piece is down by the latest health result, and when the service was last seen
// working. It holds nothing secret: no container, address, port or probe detail.
#pragma once

#include <optional>
#include <string>

#include "internal/base/time.h"

namespace tunnelsmith::web {

struct ErrorPageFacts {
  std::string Service{};  // the service's name, as the router carries it
  int Status = 502;       // the status Traefik passed on (502, 503, 504)
  std::string State{};    // the latest health state ("container_down", ...); empty: unknown
  std::optional<base::Time> CheckedAt{};    // when that state was found
  std::optional<base::Time> LastWorking{};  // the latest check that found it running
};

// The piece a health state blames, for the page: "container" (container_down), "tunnel"
// (frpc_stopped, tunnel_down), "application" (app_down), "route" (route_missing, route_error,
// cert_invalid), or "unknown" (no result yet, or one that blames nothing: the failure is newer
// than the latest check).
std::string DownPiece(const std::string& state);

// The whole HTML page, every value escaped.
std::string ErrorPageHtml(const ErrorPageFacts& facts);

}  // namespace tunnelsmith::web
