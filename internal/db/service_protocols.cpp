#include "internal/db/service_protocols.h"

#include <fmt/format.h>

#include <vector>

#include "internal/base/quote.h"
#include "internal/db/connection.h"

namespace tunnelsmith::db {
namespace {

using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;

}  // namespace

ServiceProtocol Normalized(ServiceProtocol protocol) {
  if (protocol.Protocol.empty()) protocol.Protocol = std::string(kProtocolHTTP);
  if (protocol.IsTLS() && protocol.TLSMode.empty()) protocol.TLSMode = std::string(kTLSPassthrough);
  return protocol;
}

Status ValidateProtocol(const ServiceProtocol& given) {
  const ServiceProtocol p = Normalized(given);
  if (!p.IsHTTP() && !p.IsRaw() && !p.IsTLS()) {
    return Fail(
        fmt::format("invalid protocol: {}, want http, tcp, udp or tls", base::Quote(p.Protocol)),
        ErrorKind::kInvalid);
  }
  if (!p.ProxyProtocol.empty()) {
    if (p.ProxyProtocol != "v1" && p.ProxyProtocol != "v2") {
      return Fail(fmt::format("invalid PROXY protocol version: {}, want v1 or v2",
                              base::Quote(p.ProxyProtocol)),
                  ErrorKind::kInvalid);
    }
    if (p.Protocol != kProtocolTCP) {
      return Fail(fmt::format("the PROXY protocol is for tcp services, not {}", p.Protocol),
                  ErrorKind::kInvalid);
    }
  }
  if (!p.TLSMode.empty()) {
    if (!p.IsTLS()) {
      return Fail(fmt::format("a TLS mode is for tls services, not {}", p.Protocol),
                  ErrorKind::kInvalid);
    }
    if (p.TLSMode != kTLSPassthrough && p.TLSMode != kTLSTerminate) {
      return Fail(fmt::format("invalid TLS mode: {}, want passthrough or terminate",
                              base::Quote(p.TLSMode)),
                  ErrorKind::kInvalid);
    }
  }
  return {};
}

Result<std::map<uint64_t, ServiceProtocol>> ServiceProtocols(Store& store) {
  std::map<uint64_t, ServiceProtocol> protocols;
  Status read = store.WithConnection([&](Connection& c) -> Status {
    Result<bool> exists = HasTable(c, "service_protocols");
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return {};
    const std::vector<Value> none;
    Result<int64_t> ran =
        c.Exec("SELECT service_id, protocol, proxy_protocol, tls_mode FROM service_protocols", none,
               [&](const Row& row) -> Status {
                 protocols[static_cast<uint64_t>(row.Integer(0))] = ServiceProtocol{
                     .Protocol = row.Text(1), .ProxyProtocol = row.Text(2), .TLSMode = row.Text(3)};
                 return {};
               });
    if (!ran) return std::unexpected(ran.error());
    return {};
  });
  if (!read) {
    return std::unexpected(base::Wrap("failed to read the services' protocols", read.error()));
  }
  return protocols;
}

ServiceProtocol ProtocolOf(const std::map<uint64_t, ServiceProtocol>& protocols, uint64_t id) {
  const auto it = protocols.find(id);
  return it == protocols.end() ? ServiceProtocol{} : it->second;
}

Status SetServiceProtocol(Store& store, uint64_t serviceId, const ServiceProtocol& protocol) {
  Status written = store.WithConnection([&](Connection& c) -> Status {
    const std::vector<Value> none;
    Result<int64_t> created = c.Exec(
        fmt::format("CREATE TABLE IF NOT EXISTS service_protocols (service_id {}, protocol text "
                    "NOT NULL, proxy_protocol text NOT NULL DEFAULT '', tls_mode text NOT NULL "
                    "DEFAULT '')",
                    c.dialect().Declaration("integer PRIMARY KEY")),
        none);
    if (!created) return std::unexpected(created.error());
    const std::vector<Value> values = {Value(serviceId), Value(protocol.Protocol),
                                       Value(protocol.ProxyProtocol), Value(protocol.TLSMode)};
    Result<int64_t> ran = c.Exec(c.dialect().Replace("service_protocols", "service_id",
                                                     {"protocol", "proxy_protocol", "tls_mode"}),
                                 values);
    if (!ran) return std::unexpected(ran.error());
    return {};
  });
  if (!written) {
    return std::unexpected(base::Wrap("failed to record the service's protocol", written.error()));
  }
  return {};
}

Status DeleteServiceProtocol(Store& store, uint64_t serviceId) {
  return store.WithConnection([&](Connection& c) -> Status {
    Result<bool> exists = HasTable(c, "service_protocols");
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return {};
    const std::vector<Value> values = {Value(serviceId)};
    Result<int64_t> ran = c.Exec("DELETE FROM service_protocols WHERE service_id = ?", values);
    if (!ran) return std::unexpected(ran.error());
    return {};
  });
}

}  // namespace tunnelsmith::db
