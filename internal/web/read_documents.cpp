#include "internal/web/read_documents.h"

#include <algorithm>
#include <cstdint>

#include "internal/web/json_reply.h"

namespace tunnelsmith::web {

std::string ServicesDocument(const std::vector<db::Service>& services) {
  // Written in place: at 50,000 services the array alone is some 11 MB to copy.
  std::string out;
  OpenServicesDocument(out);
  for (size_t i = 0; i < services.size(); ++i) AppendToServicesDocument(out, services[i], i);
  CloseServicesDocument(out, services.size());
  return out;
}

void WriteServicesDocument(const std::vector<db::Service>& services,
                           const std::function<void(std::string_view)>& write) {
  constexpr size_t kPiece = 64 << 10;
  std::string piece;
  OpenServicesDocument(piece);
  for (size_t i = 0; i < services.size(); ++i) {
    AppendToServicesDocument(piece, services[i], i);
    if (piece.size() >= kPiece) {
      write(piece);
      piece.clear();
    }
  }
  CloseServicesDocument(piece, services.size());
  write(piece);
}

// As JsonObject writes {"services":…,"total":N}: its keys in byte order.
void OpenServicesDocument(std::string& out) { out += "{\"services\":["; }

void AppendToServicesDocument(std::string& out, const db::Service& service, size_t before) {
  if (before > 0) out += ',';
  db::AppendJson(out, service);
}

void CloseServicesDocument(std::string& out, size_t count) {
  out += "],\"total\":" + std::to_string(count) + "}";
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
