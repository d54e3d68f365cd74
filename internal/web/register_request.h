// The request body of POST /api/register: what the `register` command writes and what the
// endpoint accepts. Both directions live here so that client and server agree on one form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tunnelsmith::web {

struct RegisterRequest {
  std::string ServiceName;    // "service_name"
  std::string ContainerName;  // "container_name"
  std::string Domain;         // "domain"
  int64_t LocalPort = 0;      // "local_port"
  bool DryRun = false;        // "dry_run": answer with the plan, deploy nothing
  std::string Protocol{};     // "protocol": http (empty), tcp, udp or tls
  std::string ProxyProtocol{};  // "proxy_protocol": v1 or v2 (tcp)
  std::string TLSMode{};        // "tls_mode": passthrough or terminate (tls)
  // "access": the access options as their JSON object (routes::AccessOptionsJson), read by
  // routes::ParseAccessOptions; empty when the body has none (or null).
  std::string Access{};
};

// The body the client sends: one compact JSON object with the four keys in byte order,
//   {"container_name":"web","domain":"a.example.com","local_port":8080,"service_name":"site"}
// with strings escaped as every JSON text of this system is (base/json_text.h); "dry_run":true
// follows "domain" only for a dry run, so a real request's body is the same as ever; "protocol",
// "proxy_protocol" and "tls_mode" take their places in byte order only when they are set.
// follows "domain" only for a dry run, and "access":{...} comes first only when options are
// given, so a request without them has the body it always had.
std::string EncodeRegisterRequest(const RegisterRequest& request);

// Reads the first JSON value of `body`; whatever follows it is neither read nor checked.
//   - The value must be an object, or null, which gives an empty request.
//   - A key goes to the field whose JSON key equals it, else to the one that equals it ignoring
//     case (Unicode simple folding: "ſervice_name" is service_name too); other keys are ignored
//     whatever their (well-formed) value. When a field is given twice the later value wins; a
//     null value leaves the field as it was.
//   - "dry_run" must be true or false; the names and the protocol fields must be JSON strings;
//   "local_port" must be a
//   number written without fraction or
//     exponent that fits in a signed 64-bit integer.
//   - "access" (exactly so spelt), when not null, must be an object; its text is kept as
//     Access, unchecked.
// Does not check that fields are present or non-empty. Errors (kind kInvalid) say what was wrong,
// e.g. `"local_port" must be an integer that fits in 64 bits`.
base::Result<RegisterRequest> DecodeRegisterRequest(std::string_view body);

}  // namespace tunnelsmith::web
