// POST /api/register: a remote caller has the server deploy a service.
#include "internal/web/server.h"

namespace tunnelsmith::web {

// The endpoint is not offered yet; until it is, it answers like any unknown path.
void Server::handleRegister(Response& w, const Request&) { Error(w, "404 page not found", 404); }

}  // namespace tunnelsmith::web
