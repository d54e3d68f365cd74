// The protocol of each service that is not plain HTTP, in a table of its own, `service_protocols`
// (service_id, protocol, proxy_protocol, tls_mode), created by the first deployment that records
// one; the three original tables never change for it. A service without a row is an HTTP service,
// published as it always was.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/db/store.h"

namespace tunnelsmith::db {

// The protocol words, as the deploy flag, the registration body and the table spell them.
inline constexpr std::string_view kProtocolHTTP = "http";
inline constexpr std::string_view kProtocolTCP = "tcp";
inline constexpr std::string_view kProtocolUDP = "udp";
inline constexpr std::string_view kProtocolTLS = "tls";

// The TLS modes of a tls service: the application holds the certificate, or Traefik terminates
// TLS with its certificate resolver.
inline constexpr std::string_view kTLSPassthrough = "passthrough";
inline constexpr std::string_view kTLSTerminate = "terminate";

// How a service is published. The defaults are an HTTP service's.
struct ServiceProtocol {
  std::string Protocol = std::string(kProtocolHTTP);
  // The PROXY protocol header frpc puts before each connection to the application ("v1", "v2"),
  // so that it sees the client's address; empty: none. Only for tcp.
  std::string ProxyProtocol{};
  // tls only: kTLSPassthrough or kTLSTerminate.
  std::string TLSMode{};

  bool IsHTTP() const { return Protocol == kProtocolHTTP; }
  // tcp and udp: the public port itself is the service's address; no route.
  bool IsRaw() const { return Protocol == kProtocolTCP || Protocol == kProtocolUDP; }
  bool IsTLS() const { return Protocol == kProtocolTLS; }
  bool operator==(const ServiceProtocol&) const = default;
};

// Refuses what a deployment cannot publish: an unknown protocol ("invalid protocol: "ftp", want
// http, tcp, udp or tls"), a PROXY version other than v1 or v2, PROXY protocol for anything but
// tcp, a TLS mode other than passthrough or terminate, and a TLS mode for anything but tls. An
// empty TLS mode of a tls service reads as passthrough (Normalized).
base::Status ValidateProtocol(const ServiceProtocol& protocol);
// The same with the defaults filled in: an empty protocol is http, a tls service without a mode
// passes TLS through.
ServiceProtocol Normalized(ServiceProtocol protocol);

// Every recorded protocol by service id; empty while the table does not exist.
base::Result<std::map<uint64_t, ServiceProtocol>> ServiceProtocols(Store& store);
// The protocol of one service: http when it has no row.
ServiceProtocol ProtocolOf(const std::map<uint64_t, ServiceProtocol>& protocols, uint64_t id);
// Records (or replaces) the protocol of service `serviceId`, creating the table when it is
// missing.
base::Status SetServiceProtocol(Store& store, uint64_t serviceId, const ServiceProtocol& protocol);
// Forgets the protocol of service `serviceId`; nothing when the table does not exist.
base::Status DeleteServiceProtocol(Store& store, uint64_t serviceId);

}  // namespace tunnelsmith::db
