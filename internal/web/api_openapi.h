// The API's own description: one table of every route the server answers, with the scope it
// asks for and the replies it gives, from which GET /api/openapi.json (OpenAPI 3.0) is made.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tunnelsmith::web {

struct ApiRoute {
  std::string_view method;   // "get", "post", ...
  std::string_view path;     // "/api/services/{name}"
  std::string_view scope;    // "read", ...; "" for none; "read*" for read only under protect_reads
  std::string_view summary;  // one line
  std::string_view body;     // the request body's schema name; "" for none
  std::string_view reply;    // the success reply's schema name
  std::vector<int> errors;   // the error statuses besides the success's 200
  bool dryRun = false;       // takes ?dry_run=true
};

// Every route, in the order of the README's table.
std::span<const ApiRoute> ApiRoutes();

// The OpenAPI 3.0.3 document, one line of JSON.
std::string OpenApiDocument();

// The README's table of the routes: "| method and route | scope | what |" and one row each.
std::string ApiRoutesMarkdown();

}  // namespace tunnelsmith::web
