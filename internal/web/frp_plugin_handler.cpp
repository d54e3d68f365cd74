// POST /frp/handler: the frp server asks before it opens a proxy (its server plugin, JSON over
// HTTP). With the port guard on, a NewProxy is allowed only for a stored service's own public port
// and only with the proof frpc.ini carries for it, so a container holding the shared frp token
// cannot claim another service's port. Every other operation is allowed unchanged.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/db/database.h"
#include "internal/db/records.h"
#include "internal/frpc/port_guard.h"
#include "internal/log/logger.h"
#include "internal/web/json_error.h"
#include "internal/web/json_reply.h"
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

}  // namespace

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
    if (proxyType != "tcp")
      return {fmt::format("proxy type {} is not allowed, only tcp", base::Quote(proxyType))};
    base::Result<std::vector<db::Service>> found =
        database->DB->Find<db::Service>({.where = {"name = ?", {proxyName}}, .limit = 1});
    if (!found) return {"the stored services could not be read"};
    if (found->empty()) return {fmt::format("no service named {}", base::Quote(proxyName))};
    const db::Service& service = found->front();
    if (service.RemotePort != remotePort) {
      return {fmt::format("port {} is not the public port of service {}", portText,
                          base::Quote(proxyName)),
              service.ID};
    }
    if (!proof || !proof->is_string()) return {"missing proof", service.ID};
    if (!frpc::ProofMatches(frpc::GuardProof(*guardKey, service.Name, service.RemotePort),
                            proof->get_ref<const std::string&>())) {
      return {"wrong proof", service.ID};
    }
    return {};
  }();

  if (!verdict.reason.empty()) {
    // The claimed name and type come from outside: quoted, here and in the reasons, so they cannot
    // forge log lines. The proof is never written anywhere.
    const std::string message = fmt::format("Port guard rejected proxy {} on port {}: {}",
                                            base::Quote(proxyName), portText, verdict.reason);
    log::Print(message);
    db::Log entry{.ServiceID = verdict.serviceID,
                  .Action = std::string(db::kActionGuard),
                  .Status = std::string(db::kLogError),
                  .Message = message};
    if (base::Status s = database->DB->Create(entry); !s) {
      log::Printf("Warning: failed to write the audit entry: {}", s.error().message());
    }
  }
  WriteVerdict(w, verdict);
}

}  // namespace tunnelsmith::web
