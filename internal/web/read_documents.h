// The JSON documents of the read API that the commands print too (`list --json`, `ports --json`),
// built in one place so that both always show the same text for the same data.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/database.h"
#include "internal/db/records.h"

namespace tunnelsmith::web {

// {"services":[...],"total":N}: the document of GET /api/services.
std::string ServicesDocument(const std::vector<db::Service>& services);
// The same text handed to `write` in pieces of some 64 KiB, so that a caller that prints it
// never holds the whole document (`list --json`).
void WriteServicesDocument(const std::vector<db::Service>& services,
                           const std::function<void(std::string_view)>& write);
// The same text appended to `out` one service at a time, for a caller that reads them one at a
// time (`list --json`): the opening, then each service with the number that came before it, then
// the end with the number of them all.
void OpenServicesDocument(std::string& out);
void AppendToServicesDocument(std::string& out, const db::Service& service, size_t before);
void CloseServicesDocument(std::string& out, size_t count);

// {"ports":{"free":F,"reserved":R,"total":T,"used":U},"services":{"active":A,"total":N}}: the
// document of GET /api/stats; a count missing from `stats` reads 0.
std::string StatsDocument(const db::PortStats& stats, const std::vector<db::Service>& services);
// The same document from the services' counts.
std::string StatsDocument(const db::PortStats& stats, const db::Database::ServiceCounts& services);

}  // namespace tunnelsmith::web
