#include "internal/web/static_file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <random>

#include <fmt/format.h>

namespace tunnelsmith::web {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date text; every step fails (returns false) without consuming on a mismatch.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : rest_(text) {}

  bool Literal(std::string_view s) {
    if (!rest_.starts_with(s)) return false;
    rest_.remove_prefix(s.size());
    return true;
  }

  // Exactly `min`..`max` decimal digits.
  bool Number(int min, int max, int& out) {
    int n = 0;
    int value = 0;
    while (n < max && n < static_cast<int>(rest_.size()) && rest_[n] >= '0' && rest_[n] <= '9') {
      value = value * 10 + (rest_[n] - '0');
      ++n;
    }
    if (n < min) return false;
    rest_.remove_prefix(n);
    out = value;
    return true;
  }

  // One of `names`, compared without regard to case; gives its index.
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& index) {
    for (size_t i = 0; i < N; ++i) {
      std::string_view name = names[i];
      if (rest_.size() >= name.size() &&
          ::strncasecmp(rest_.data(), name.data(), name.size()) == 0) {
        rest_.remove_prefix(name.size());
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<std::time_t> ToTime(int year, int month, int day, int hour, int minute, int second) {
  static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int days = kDaysInMonth[month] + (month == 1 && IsLeapYear(year) ? 1 : 0);
  if (day < 1 || day > days || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return ::timegm(&tm);
}

// "HH:MM:SS" with one or two digits of hours, as the date forms allow.
bool ReadClock(DateReader& in, int& hour, int& minute, int& second) {
  return in.Number(1, 2, hour) && in.Literal(":") && in.Number(2, 2, minute) && in.Literal(":") &&
         in.Number(2, 2, second);
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Whether `a` and `b` are equal once ASCII letters are lower-cased.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A non-empty run of decimal digits that fits in 64 bits.
std::optional<uint64_t> ParseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Whether a comma-separated list of entity tags holds the wildcard "*".
bool ListHasWildcard(std::string_view list) {
  for (;;) {
    size_t comma = list.find(',');
    if (TrimSpace(list.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

enum class Cond { kNone, kTrue, kFalse };

Cond CheckIfMatch(const Header& h) {
  std::string v = h.Get("If-Match");
  if (v.empty()) return Cond::kNone;
  // No entity tag is ever produced, so only the wildcard can match.
  return ListHasWildcard(v) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfUnmodifiedSince(const Header& h, std::optional<std::time_t> modified) {
  std::string v = h.Get("If-Unmodified-Since");
  if (v.empty() || !modified) return Cond::kNone;
  std::optional<std::time_t> t = ParseHttpDate(v);
  if (!t) return Cond::kNone;
  return *modified <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(const Header& h) {
  std::string v = h.Get("If-None-Match");
  if (v.empty()) return Cond::kNone;
  return ListHasWildcard(v) ? Cond::kFalse : Cond::kTrue;
}

bool IsGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

Cond CheckIfModifiedSince(std::string_view method, const Header& h,
                          std::optional<std::time_t> modified) {
  if (!IsGetOrHead(method)) return Cond::kNone;
  std::string v = h.Get("If-Modified-Since");
  if (v.empty() || !modified) return Cond::kNone;
  std::optional<std::time_t> t = ParseHttpDate(v);
  if (!t) return Cond::kNone;
  return *modified <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(std::string_view method, const Header& h, std::optional<std::time_t> modified) {
  if (!IsGetOrHead(method)) return Cond::kNone;
  std::string v = h.Get("If-Range");
  if (v.empty()) return Cond::kNone;
  // An entity tag never matches; a date must equal the modification time.
  std::optional<std::time_t> t = ParseHttpDate(v);
  return modified && t && *t == *modified ? Cond::kTrue : Cond::kFalse;
}

std::string ContentRange(const ByteRange& r, uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// 30 random bytes in hex, as multipart boundaries are usually made.
std::string RandomBoundary() {
  std::random_device device;
  std::string out;
  out.reserve(60);
  for (int i = 0; i < 30; ++i) out += fmt::format("{:02x}", device() & 0xFF);
  return out;
}

}  // namespace

std::string FormatHttpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kShortDays[tm.tm_wday],
                     tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  {  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    DateReader in(text);
    if (in.Name(kShortDays, weekday) && in.Literal(", ") && in.Number(2, 2, day) &&
        in.Literal(" ") && in.Name(kMonths, month) && in.Literal(" ") && in.Number(4, 4, year) &&
        in.Literal(" ") && ReadClock(in, hour, minute, second) && in.Literal(" GMT") &&
        in.AtEnd()) {
      return ToTime(year, month, day, hour, minute, second);
    }
  }
  {  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    DateReader in(text);
    if (in.Name(kLongDays, weekday) && in.Literal(", ") && in.Number(2, 2, day) &&
        in.Literal("-") && in.Name(kMonths, month) && in.Literal("-") && in.Number(2, 2, year) &&
        in.Literal(" ") && ReadClock(in, hour, minute, second) && in.Literal(" GMT") &&
        in.AtEnd()) {
      return ToTime(year + (year >= 69 ? 1900 : 2000), month, day, hour, minute, second);
    }
  }
  {  // asctime: Sun Nov  6 08:49:37 1994
    DateReader in(text);
    if (in.Name(kShortDays, weekday) && in.Literal(" ") && in.Name(kMonths, month) &&
        in.Literal(" ") && (in.Literal(" "), in.Number(1, 2, day)) && in.Literal(" ") &&
        ReadClock(in, hour, minute, second) && in.Literal(" ") && in.Number(4, 4, year) &&
        in.AtEnd()) {
      return ToTime(year, month, day, hour, minute, second);
    }
  }
  return std::nullopt;
}

std::string_view RangeErrorText(RangeError e) {
  return e == RangeError::kNoOverlap ? "invalid range: failed to overlap" : "invalid range";
}

std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header,
                                                             uint64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  const size_t equals = header.find('=');
  if (equals == std::string_view::npos) return std::unexpected(RangeError::kInvalid);
  // Ranges in a unit other than bytes cannot be served: the header is ignored.
  if (!EqualFoldAscii(header.substr(0, equals), "bytes")) return ranges;
  bool no_overlap = false;
  std::string_view list = header.substr(equals + 1);
  for (bool more = true; more;) {
    size_t comma = list.find(',');
    more = comma != std::string_view::npos;
    std::string_view spec = TrimSpace(list.substr(0, comma));
    if (more) list.remove_prefix(comma + 1);
    if (spec.empty()) continue;

    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::unexpected(RangeError::kInvalid);
    std::string_view first = TrimSpace(spec.substr(0, dash));
    std::string_view last = TrimSpace(spec.substr(dash + 1));
    if (first.empty()) {
      // A suffix: the last N bytes, the whole file when N exceeds it.
      std::optional<uint64_t> n = ParseDigits(last);
      if (!n) return std::unexpected(RangeError::kInvalid);
      if (*n == 0 || size == 0) {
        no_overlap = true;  // zero bytes at the end: nothing to send
        continue;
      }
      uint64_t length = std::min(*n, size);
      ranges.push_back({size - length, length});
      continue;
    }
    std::optional<uint64_t> start = ParseDigits(first);
    if (!start) return std::unexpected(RangeError::kInvalid);
    if (*start >= size) {
      no_overlap = true;
      continue;
    }
    uint64_t end = size - 1;
    if (!last.empty()) {
      std::optional<uint64_t> e = ParseDigits(last);
      if (!e || *start > *e) return std::unexpected(RangeError::kInvalid);
      end = std::min(*e, size - 1);
    }
    ranges.push_back({*start, end - *start + 1});
  }
  if (no_overlap && ranges.empty()) return std::unexpected(RangeError::kNoOverlap);
  return ranges;
}

ConditionalDecision EvaluateConditions(std::string_view method, const Header& header,
                                       std::optional<std::time_t> modified) {
  using Outcome = ConditionalDecision::Outcome;
  ConditionalDecision d;
  Cond c = CheckIfMatch(header);
  if (c == Cond::kNone) c = CheckIfUnmodifiedSince(header, modified);
  if (c == Cond::kFalse) {
    d.outcome = Outcome::kPreconditionFailed;
    return d;
  }
  switch (CheckIfNoneMatch(header)) {
    case Cond::kFalse:
      d.outcome = IsGetOrHead(method) ? Outcome::kNotModified : Outcome::kPreconditionFailed;
      return d;
    case Cond::kNone:
      if (CheckIfModifiedSince(method, header, modified) == Cond::kFalse) {
        d.outcome = Outcome::kNotModified;
        return d;
      }
      break;
    case Cond::kTrue:
      break;  // a list of tags that cannot match: If-Modified-Since no longer counts
  }
  d.range = header.Get("Range");
  if (!d.range.empty() && CheckIfRange(method, header, modified) == Cond::kFalse) d.range.clear();
  return d;
}

void ServeFile(Response& w, const Request& r, const std::string& path) {
  auto fail_open = [&w](int err) {
    if (err == ENOENT || err == ENOTDIR) {
      Error(w, "404 page not found", 404);
    } else if (err == EACCES || err == EPERM) {
      Error(w, "403 Forbidden", 403);
    } else {
      Error(w, "500 Internal Server Error", 500);
    }
  };
  // O_NONBLOCK keeps a FIFO in the file's place from hanging the open; regular files ignore it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail_open(errno);
  auto file = std::make_shared<const OpenFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_open(errno);
  if (!S_ISREG(st.st_mode)) return Error(w, "404 page not found", 404);

  const auto size = static_cast<uint64_t>(st.st_size);
  std::optional<std::time_t> modified;
  if (st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0) modified = st.st_mtim.tv_sec;
  if (modified) w.header.Set("Last-Modified", FormatHttpDate(*modified));

  ConditionalDecision decision = EvaluateConditions(r.method, r.header, modified);
  switch (decision.outcome) {
    case ConditionalDecision::Outcome::kPreconditionFailed:
      w.status = 412;
      w.body.clear();
      return;
    case ConditionalDecision::Outcome::kNotModified:
      w.header.Del("Content-Type");
      w.header.Del("Content-Length");
      w.header.Del("Content-Encoding");
      w.status = 304;
      w.body.clear();
      return;
    case ConditionalDecision::Outcome::kProceed:
      break;
  }

  auto parsed = ParseRange(decision.range, size);
  std::vector<ByteRange> ranges;
  if (parsed) {
    ranges = std::move(*parsed);
  } else if (parsed.error() != RangeError::kNoOverlap || size != 0) {
    // An empty file is sent whole whatever it was asked for; clients that add a Range to
    // every request would otherwise never get it.
    if (parsed.error() == RangeError::kNoOverlap) {
      w.header.Set("Content-Range", fmt::format("bytes */{}", size));
    }
    return Error(w, RangeErrorText(parsed.error()), 416);
  }
  // Ranges that add up to more than the file (overlapping ones, most likely hostile) are not
  // worth honouring: the whole file is cheaper.
  uint64_t total = 0;
  for (const ByteRange& range : ranges) {
    total += range.length;
    if (total > size) {
      ranges.clear();
      break;
    }
  }

  FileBody body;
  body.file = std::move(file);
  w.status = 200;
  if (ranges.size() == 1) {
    w.status = 206;
    w.header.Set("Content-Range", ContentRange(ranges[0], size));
    body.parts.push_back({"", ranges[0].start, ranges[0].length});
  } else if (ranges.size() > 1) {
    w.status = 206;
    const std::string boundary = RandomBoundary();
    const std::string content_type = w.header.Get("Content-Type");
    w.header.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    for (size_t i = 0; i < ranges.size(); ++i) {
      body.parts.push_back(
          {fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                       i == 0 ? "" : "\r\n", boundary, ContentRange(ranges[i], size), content_type),
           ranges[i].start, ranges[i].length});
    }
    body.tail = fmt::format("\r\n--{}--\r\n", boundary);
  } else {
    body.parts.push_back({"", 0, size});
  }
  w.header.Set("Accept-Ranges", "bytes");
  // The connection layer states the length actually sent.
  w.header.Del("Content-Length");
  w.body.clear();
  w.file = std::move(body);
}

}  // namespace tunnelsmith::web
