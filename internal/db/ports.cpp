// Filling the port pool once and counting it.
#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <span>

#include "internal/db/database.h"
#include "internal/log/logger.h"

namespace tunnelsmith::db {
namespace {

using base::Status;

constexpr size_t kBatchSize = 100;

struct Range {
  int64_t first;
  int64_t last;
};

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const size_t start = text.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kBlank) - start + 1);
}

std::optional<int64_t> ParsePort(std::string_view text) {
  text = Trim(text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.front() == '-' || ec != std::errc() ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// "20000" or "20990-20999", both ends included.
base::Result<Range> ParseReserved(std::string_view entry) {
  auto invalid = [&](std::string_view why) {
    return base::Fail(fmt::format("invalid reserved port entry {:?}: {}", entry, why),
                      base::ErrorKind::kInvalid);
  };
  const size_t dash = entry.find('-');
  if (dash == std::string_view::npos) {
    auto port = ParsePort(entry);
    if (!port) return invalid("want a port number or a range such as 20990-20999");
    return Range{*port, *port};
  }
  auto first = ParsePort(entry.substr(0, dash));
  auto last = ParsePort(entry.substr(dash + 1));
  if (!first || !last) return invalid("want a port number or a range such as 20990-20999");
  if (*last < *first) return invalid("the range ends before it starts");
  return Range{*first, *last};
}

}  // namespace

Status Database::InitPortPool(int64_t startPort, int64_t endPort,
                              const std::vector<std::string>& reserved) const {
  if (DB->Count<Port>() > 0) {
    log::Print("Port pool already initialized");
    return {};
  }
  // end = start - 1 is the empty range; anything lower is a mistake in the configuration.
  if (endPort < startPort && endPort + 1 != startPort) {
    return base::Fail(fmt::format("invalid port range {}-{}: the end port is below the start port",
                                  startPort, endPort),
                      base::ErrorKind::kInvalid);
  }
  std::vector<Range> ranges;
  for (const std::string& entry : reserved) {
    auto range = ParseReserved(entry);
    if (!range) return std::unexpected(range.error());
    ranges.push_back(*range);
  }
  auto status_of = [&](int64_t port) {
    for (const Range& range : ranges) {
      if (port >= range.first && port <= range.last) return kPortReserved;
    }
    return kPortFree;
  };

  log::Printf("Initializing port pool: {}-{}\n", startPort, endPort);
  // Counted in unsigned arithmetic: any two integers make a valid range, however far apart.
  const uint64_t count =
      endPort < startPort ? 0
                          : static_cast<uint64_t>(endPort) - static_cast<uint64_t>(startPort) + 1;
  // Records are built one batch at a time, so a wide range never sits in memory at once.
  std::vector<Port> batch;
  batch.reserve(kBatchSize);
  auto fill = [&](uint64_t from) {
    batch.clear();
    for (uint64_t i = from; i < count && batch.size() < kBatchSize; ++i) {
      Port& port = batch.emplace_back();
      port.Port = static_cast<int64_t>(static_cast<uint64_t>(startPort) + i);
      port.Status = status_of(port.Port);
    }
  };

  Status stored;
  if (count > kBatchSize) {
    stored = DB->Transaction([&](Tx& tx) -> Status {
      for (uint64_t from = 0; from < count; from += kBatchSize) {
        fill(from);
        TRY(tx.Create(std::span<Port>(batch)));
      }
      return {};
    });
  } else if (count > 0) {
    fill(0);
    stored = DB->Create(std::span<Port>(batch));
  }
  if (!stored) return std::unexpected(base::Wrap("failed to initialize port pool", stored.error()));

  log::Printf("Port pool initialized: {} ports\n", count);
  return {};
}

base::Result<PortStats> Database::GetPortStats() const {
  PortStats stats;
  stats["total"] = DB->Count<Port>();
  for (std::string_view status : {kPortFree, kPortUsed, kPortReserved}) {
    stats[std::string(status)] = DB->Count<Port>({"status = ?", {status}});
  }
  return stats;
}

base::Result<Database::ServiceCounts> Database::CountServices() const {
  ServiceCounts counts;
  auto total = DB->CountOrFail<Service>();
  if (!total) return std::unexpected(total.error());
  counts.Total = *total;
  auto active = DB->CountOrFail<Service>({"status = ?", {kServiceActive}});
  if (!active) return std::unexpected(active.error());
  counts.Active = *active;
  return counts;
}

}  // namespace tunnelsmith::db
