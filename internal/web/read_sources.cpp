// Where the read API gets its lists. The deployer and the port pool own these queries; until
// they are wired into the Server, the same statements go to the store from here.
#include "internal/db/database.h"
#include "internal/web/server.h"

namespace tunnelsmith::web {

base::Result<std::vector<db::Service>> Server::listServices() {
  return database->DB->Find<db::Service>({.order = "created_at DESC"});
}

base::Result<std::vector<db::Port>> Server::listPorts(const std::string& status, int64_t limit,
                                                      int64_t offset) {
  db::Query query{.order = "port ASC"};
  if (!status.empty()) query.where = {"status = ?", {status}};
  if (limit > 0) {
    query.limit = limit;
    if (offset > 0) query.offset = offset;
  }
  return database->DB->Find<db::Port>(query);
}

}  // namespace tunnelsmith::web
