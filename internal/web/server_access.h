// What the management API's handlers share across their files: the caller of a request as its
// token makes it out (Server::authorize gives it), and the reply and limit helpers every route
// uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/db/records.h"
#include "internal/web/http.h"
#include "internal/web/server.h"

namespace tunnelsmith::web {

// The caller of one request as its token makes it out.
struct Server::Access {
  int status = 200;                // 200: allowed; 401 or 403 (with `error`) otherwise
  std::string error;               // for the reply
  std::string name;                // the token's name, "server.token" for the configured one
  std::optional<db::Token> token;  // nullopt for server.token: every scope, no limits

  bool ok() const { return status == 200; }
  bool limited() const {
    return token &&
           (!token->Services.empty() || !token->Containers.empty() || !token->Domains.empty());
  }
};

// The JSON error reply {"error":…,"success":false}; a 401 also names the scheme it wants.
void WriteFailure(Response& w, int status, std::string_view error);

// 400 for what the caller got wrong, 404 for an unknown service, 409 for a conflict, 500 else.
int StatusOf(const base::Error& e);

// Whether the query asks for the plan only (dry_run=true or dry_run=1).
bool DryRun(const Request& r);

std::string JsonStrings(const std::vector<std::string>& items);
std::string ServiceJson(const db::Service& s);

// Whether the token's limits admit a service of this name, container and domain (an empty
// container or domain is not looked at); `why` says which one does not.
bool Within(const db::Token& t, std::string_view name, std::string_view container,
            std::string_view domain, std::string& why);

}  // namespace tunnelsmith::web
