// POST /frp/handler: the frp server asks before it opens a proxy (its server plugin, JSON over
// HTTP). With the port guard on, a NewProxy is allowed only for a stored service's own public port,
// with the proxy type of its protocol (udp for a udp service, tcp otherwise), and only with the
// proof frpc.ini carries for it, so a container holding the shared frp token
// cannot claim another service's port. Every other operation is allowed unchanged.
#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/base/utf8.h"
#include "internal/db/database.h"
#include "internal/db/records.h"
#include "internal/db/service_protocols.h"
#include "internal/frpc/port_guard.h"
#include "internal/log/logger.h"
#include "internal/web/client_address.h"
#include "internal/web/json_error.h"
#include "internal/web/json_reply.h"
#include "internal/web/rejection_log.h"
#include "internal/web/server.h"

namespace tunnelsmith::web {
namespace {

using nlohmann::json;

// The plugin's decision: allowed (reason empty) or rejected for `reason`.
struct Verdict {
  std::string reason;
  std::optional<uint64_t> serviceID{};  // the service whose name was claimed, when stored
};

void WriteVerdict(Response& w, const Verdict& verdict) {
  if (verdict.reason.empty()) {
    return WriteJson(w, 200, JsonObject().Bool("reject", false).Bool("unchange", true).Text());
  }
  WriteJson(w, 200,
            JsonObject().Bool("reject", true).String("reject_reason", verdict.reason).Text());
}

const json* Field(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Outside texts in reasons, log lines and audit entries: at most this many bytes of each.
constexpr size_t kShownBytes = 100;

// `text` quoted, cut after kShownBytes bytes (at a character's end) with its full length named:
// "\"abc…\"... (60000 bytes)". The request comes without credentials; what it makes the server
// write must not grow with it.
std::string Shown(std::string_view text) {
  if (text.size() <= kShownBytes) return base::Quote(text);
  size_t cut = 0;
  for (size_t next = 0; next < text.size();) {
    (void)base::DecodeUtf8(text, next);
    if (next > kShownBytes) break;
    cut = next;
  }
  return fmt::format("{}... ({} bytes)", base::Quote(text.substr(0, cut)), text.size());
}

// Writes `message` as a log line and an audit entry of the port guard.
void Record(db::Store& store, const std::string& message, std::optional<uint64_t> serviceID) {
  log::Print(message);
  db::Log entry{.ServiceID = serviceID,
                .Action = std::string(db::kActionGuard),
                .Status = std::string(db::kLogError),
                .Message = message};
  if (base::Status s = store.Create(entry); !s) {
    log::Printf("Warning: failed to write the audit entry: {}", s.error().message());
  }
}

}  // namespace

bool Server::admitFRPPlugin(Response& w, const Request& r) {
  const std::optional<std::string> client = ClientAddress(r.remote_addr);
  if (client && std::ranges::find(guardClients, *client) != guardClients.end()) return true;
  WriteJson(w, 403,
            JsonObject()
                .String("error",
                        "forbidden: only the frp server (frp.guard_clients) may ask the "
                        "port guard")
                .Text());
  return false;
}

void Server::handleFRPPlugin(Response& w, const Request& r) {
  if (r.method != "POST") return Error(w, "Method not allowed", 405);
  json body;
  try {
    body = json::parse(r.body);
  } catch (const json::exception& e) {
    return WriteJson(w, 400,
                     JsonObject().String("error", "invalid JSON: " + JsonErrorText(e)).Text());
  }
  const json* op = body.is_object() ? Field(body, "op") : nullptr;
  const json* content = body.is_object() ? Field(body, "content") : nullptr;
  if (op == nullptr || !op->is_string() || content == nullptr || !content->is_object()) {
    return WriteJson(
        w, 400,
        JsonObject()
            .String("error", "want an object with an \"op\" text and a \"content\" object")
            .Text());
  }
  if (op->get_ref<const std::string&>() != "NewProxy") return WriteVerdict(w, {});

  const json* type = Field(*content, "proxy_type");
  const json* name = Field(*content, "proxy_name");
  const json* port = Field(*content, "remote_port");
  const json* metas = Field(*content, "metas");
  const json* proof = metas && metas->is_object() ? Field(*metas, "tunnelsmith_proof") : nullptr;
  const std::string proxyName = name && name->is_string() ? name->get<std::string>() : "";
  const bool hasPort = port && port->is_number_integer();
  const int64_t remotePort = hasPort ? port->get<int64_t>() : 0;
  // The port as the log names it: "?" when the request has none.
  const std::string portText = hasPort ? std::to_string(remotePort) : "?";

  Verdict verdict = [&]() -> Verdict {
    if (!name || !name->is_string()) return {"missing proxy_name"};
    if (!type || !type->is_string()) return {"missing proxy_type"};
    if (!hasPort) return {"missing remote_port"};
    const std::string& proxyType = type->get_ref<const std::string&>();
    if (proxyType != "tcp" && proxyType != "udp")
      return {fmt::format("proxy type {} is not allowed, only tcp", Shown(proxyType))};
    base::Result<std::vector<db::Service>> found =
        database->DB->Find<db::Service>({.where = {"name = ?", {proxyName}}, .limit = 1});
    if (!found) return {"the stored services could not be read"};
    if (found->empty()) return {fmt::format("no service named {}", Shown(proxyName))};
    const db::Service& service = found->front();
    // Each protocol's own proxy type: udp for a udp service, tcp for every other one, so that a
    // service's port is opened only for the traffic it was deployed for.
    auto protocols = db::ServiceProtocols(*database->DB);
    if (!protocols) return {"the stored services could not be read", service.ID};
    const db::ServiceProtocol protocol = db::ProtocolOf(*protocols, service.ID);
    const std::string_view wantType = protocol.Protocol == db::kProtocolUDP ? "udp" : "tcp";
    if (proxyType != wantType) {
      return {fmt::format("proxy type {} is not allowed for service {}, a {} service",
                          Shown(proxyType), Shown(proxyName), protocol.Protocol),
              service.ID};
    }
    if (service.RemotePort != remotePort) {
      return {
          fmt::format("port {} is not the public port of service {}", portText, Shown(proxyName)),
          service.ID};
    }
    if (!proof || !proof->is_string()) return {"missing proof", service.ID};
    const std::string& given = proof->get_ref<const std::string&>();
    if (!frpc::ProofMatches(frpc::GuardProof(*guardKey, service.Name, service.RemotePort,
                                             service.ContainerName, service.CreatedAt),
                            given)) {
      // A proof of the name and port alone, as earlier versions wrote it, fits every deployment
      // of the name on that port, the deleted ones too: refused, but named, so that the operator
      // knows what rewrites it.
      if (frpc::ProofMatches(frpc::OutdatedGuardProof(*guardKey, service.Name, service.RemotePort),
                             given)) {
        return {"outdated proof: tunnelsmith doctor --fix rewrites frpc.ini", service.ID};
      }
      return {"wrong proof", service.ID};
    }
    return {};
  }();

  if (!verdict.reason.empty()) {
    // The claimed name and type come from outside: quoted and cut, here and in the reasons, so
    // they can neither forge log lines nor make them long. The proof is never written anywhere.
    const std::string message = fmt::format("Port guard rejected proxy {} on port {}: {}",
                                            Shown(proxyName), portText, verdict.reason);
    const RejectionLog::Decision decision =
        guardRejections.Admit(message, RejectionLog::Clock::now());
    if (decision.suppressed > 0) {
      Record(*database->DB,
             fmt::format("Port guard: {} more rejections in one minute were not written "
                         "(at most 100 a minute)",
                         decision.suppressed),
             std::nullopt);
    }
    if (decision.write) Record(*database->DB, message, verdict.serviceID);
  }
  WriteVerdict(w, verdict);
}

}  // namespace tunnelsmith::web
