// The words of health: what one check of a service found, the settings a round runs with, and
// one result. A state names the first piece on the path of a request that is broken, in the order
// the probes walk that path: container, frpc, the public port, the application behind it, the
// route in the Traefik file, Traefik's own view of it, a way around Traefik, the certificate.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"

namespace tunnelsmith::health {

inline constexpr std::string_view kContainerDown = "container_down";
inline constexpr std::string_view kFrpcStopped = "frpc_stopped";
inline constexpr std::string_view kTunnelDown = "tunnel_down";
inline constexpr std::string_view kAppDown = "app_down";
inline constexpr std::string_view kRouteMissing = "route_missing";
inline constexpr std::string_view kRouteError = "route_error";
// The public port answers at an address of the frp server other than Traefik's, where anyone may
// reach the service around Traefik (no TLS, no middleware).
inline constexpr std::string_view kExposed = "exposed";
inline constexpr std::string_view kCertInvalid = "cert_invalid";
inline constexpr std::string_view kCertExpiring = "cert_expiring";
inline constexpr std::string_view kRunning = "running";
// The state of a service that was never checked (its FRPCStatus is empty).
inline constexpr std::string_view kUnknown = "unknown";

// What a round needs to know; `serve` and `check` fill it from the health.* settings.
struct Settings {
  std::chrono::seconds interval{60};  // health.interval: between rounds of serve's checker; 0 off
  std::chrono::milliseconds timeout{std::chrono::seconds(5)};  // health.timeout, per check
  int parallel = 8;                                            // health.parallel
  int retentionDays = 7;                                       // health.retention_days
  std::string apiURL{};  // traefik.api_url; empty: Traefik's API is not asked
  // The provider Traefik reads the routes from, as its API names routers ("NAME@file"): "file",
  // "redis", or "http" for the HTTP endpoint of serve (traefik.provider none).
  std::string apiProvider = "file";
  bool tls = false;       // health.tls: probe DOMAIN:443
  std::string caFile{};   // health.ca_file: PEM roots that replace the system's
  std::string webhook{};  // health.webhook; empty: no notifications
  // Where the public ports must not answer: frp.server_addr when it is not traefik.host_ip, and
  // the addresses of health.exposure_addrs.
  std::vector<std::string> exposureHosts{};
  // The probe of udp services (health.udp_payload, health.udp_expect): the bytes sent to the
  // public port and the beginning of the reply wanted; no payload: only frpc is checked.
  std::string udpPayload{};
  std::string udpExpect{};
  // Whether the Monitor keeps each service's latest probe latency in memory (server.metrics).
  bool keepLatencies = false;
};

// One service's result.
struct Result {
  uint64_t serviceID = 0;
  std::string name{};
  std::string state{};
  std::string detail{};
  std::optional<uint64_t> latencyMs{};  // the application probe's, when it got a status line
  base::Time checkedAt{};
};

// A change of state, as stored in the audit log and sent to the webhook.
struct Transition {
  uint64_t serviceID = 0;
  std::string name{};
  std::string oldState{};  // kUnknown for a service's first result
  std::string newState{};
  std::string detail{};
  base::Time time{};
};

}  // namespace tunnelsmith::health
