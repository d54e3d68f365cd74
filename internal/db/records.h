// The stored records: a public port of the pool, a deployed service, an audit entry, and one
// result of a health check.
// Fields follow their table's columns in order. The JSON forms are what the web server sends:
// keys in field order, empty optional texts and absent values left out, times in RFC 3339.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace tunnelsmith::db {

// Status words of ports, services and audit entries, and the audit actions.
inline constexpr std::string_view kPortFree = "free";
inline constexpr std::string_view kPortUsed = "used";
inline constexpr std::string_view kPortReserved = "reserved";
inline constexpr std::string_view kServiceActive = "active";
inline constexpr std::string_view kLogSuccess = "success";
inline constexpr std::string_view kActionDeploy = "deploy";
inline constexpr std::string_view kActionDelete = "delete";
// A public port claimed at the frp server without the right to it (the port guard).
inline constexpr std::string_view kActionGuard = "guard";
// Audit entries of health transitions: action "health", status "ok" when the new state is
// "running", "error" otherwise.
inline constexpr std::string_view kActionHealth = "health";
inline constexpr std::string_view kLogOk = "ok";
inline constexpr std::string_view kLogError = "error";

// One public port of the pool; table `ports`, unique on `port`.
struct Port {
  uint64_t ID = 0;  // assigned by the insert; 0 until stored
  int64_t Port = 0;
  std::string Status{};  // kPortFree, kPortUsed or kPortReserved
  // The service holding the port while it is used; empty otherwise.
  std::string ServiceName{};
  std::string ContainerName{};
  std::string Domain{};
  base::Time CreatedAt{};  // set to now by an insert when zero
  base::Time UpdatedAt{};  // set to now by an insert when zero and by every update
};

// One deployed service; table `services`, unique on `name`.
struct Service {
  uint64_t ID = 0;
  std::string Name{};
  std::string ContainerName{};
  std::string Domain{};
  int64_t LocalPort = 0;     // the port inside the container
  int64_t RemotePort = 0;    // the public port from the pool
  std::string Status{};      // kServiceActive once deployed
  std::string FRPCStatus{};  // column `f_rpc_status`; JSON "frpc_status"
  std::optional<base::Time> LastCheck{};
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
};

// One audit entry; table `logs`. ServiceID is a plain number, not a foreign key.
struct Log {
  uint64_t ID = 0;
  std::optional<uint64_t> ServiceID{};
  std::string Action{};  // kActionDeploy, kActionDelete, kActionHealth or kActionGuard
  std::string Status{};  // kLogSuccess, kLogOk or kLogError
  std::string Message{};
  base::Time CreatedAt{};
};

// One result of a health check of a service; table `checks`, kept for a number of days. Added
// after the first three tables, which it never changes.
struct Check {
  uint64_t ID = 0;
  uint64_t ServiceID = 0;
  base::Time CheckedAt{};  // set to now by an insert when zero
  std::string State{};     // "running", "tunnel_down", ...
  std::string Detail{};
  std::optional<uint64_t> LatencyMs{};  // the application probe's, when it got an answer
};

// One API token; table `tokens`, created when a token is first made, never before. The secret is
// not stored, only its SHA-256; scopes and limits are as `token create` took them.
struct Token {
  uint64_t ID = 0;
  std::string Name{};
  std::string SecretHash{};  // 64 hex digits
  std::string Scopes{};      // "read,deploy": names from the list of internal/db/tokens.h
  std::string Services{};    // service-name pattern; empty: any
  std::string Containers{};  // container pattern ("remote:*" for a whole remote); empty: any
  std::string Domains{};     // domain suffix; empty: any
  std::optional<base::Time> ExpiresAt{};
  base::Time CreatedAt{};
  std::optional<base::Time> LastUsedAt{};
};

// The JSON object of a record, appended to `out` or returned.
void AppendJson(std::string& out, const Port& port);
void AppendJson(std::string& out, const Service& service);
void AppendJson(std::string& out, const Log& log);
void AppendJson(std::string& out, const Check& check);
std::string ToJson(const Port& port);
std::string ToJson(const Service& service);
std::string ToJson(const Log& log);
std::string ToJson(const Check& check);

}  // namespace tunnelsmith::db
