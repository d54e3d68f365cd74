#include "internal/web/read_documents.h"

#include <algorithm>
#include <cstdint>

#include "internal/web/json_reply.h"

namespace tunnelsmith::web {

std::string ServicesDocument(const std::vector<db::Service>& services) {
  std::string array = "[";
  for (const db::Service& service : services) {
    if (array.size() > 1) array += ',';
    db::AppendJson(array, service);
  }
  array += ']';
  return JsonObject()
      .Raw("services", std::move(array))
      .Int("total", static_cast<int64_t>(services.size()))
      .Text();
}

void WriteServicesDocument(const std::vector<db::Service>& services,
                           const std::function<void(std::string_view)>& write) {
  constexpr size_t kPiece = 64 << 10;
  // As JsonObject writes {"services":…,"total":N}: its keys in byte order.
  std::string piece = "{\"services\":[";
  for (size_t i = 0; i < services.size(); ++i) {
    if (i > 0) piece += ',';
    db::AppendJson(piece, services[i]);
    if (piece.size() >= kPiece) {
      write(piece);
      piece.clear();
    }
  }
  piece += "],\"total\":" + std::to_string(services.size()) + "}";
  write(piece);
}

std::string StatsDocument(const db::PortStats& stats, const std::vector<db::Service>& services) {
  const int64_t active = std::count_if(services.begin(), services.end(), [](const db::Service& s) {
    return s.Status == db::kServiceActive;
  });
  return StatsDocument(stats,
                       db::Database::ServiceCounts{.Total = static_cast<int64_t>(services.size()),
                                                   .Active = active});
}

std::string StatsDocument(const db::PortStats& stats, const db::Database::ServiceCounts& services) {
  JsonObject ports;
  for (const char* name : {"free", "reserved", "total", "used"}) {
    auto it = stats.find(name);
    ports.Int(name, it == stats.end() ? 0 : it->second);
  }
  return JsonObject()
      .Raw("ports", ports.Text())
      .Raw("services",
           JsonObject().Int("active", services.Active).Int("total", services.Total).Text())
      .Text();
}

}  // namespace tunnelsmith::web
