#include "internal/base/time.h"

#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <optional>

namespace tunnelsmith::base {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

int DaysInMonth(int year, int month) {
  return static_cast<int>(static_cast<unsigned>(
      std::chrono::year_month_day_last(std::chrono::year(year),
                                       std::chrono::month_day_last(std::chrono::month(month)))
          .day()));
}

// Reads the stored forms left to right; every step either consumes its part or fails.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  bool AtEnd() const { return rest_.empty(); }

  bool Char(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // Exactly `width` digits, or between 1 and -width digits when `width` is negative.
  std::optional<int> Number(int width) {
    const size_t most = static_cast<size_t>(width < 0 ? -width : width);
    size_t n = 0;
    int value = 0;
    while (n < most && n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') {
      value = value * 10 + (rest_[n] - '0');
      ++n;
    }
    if (n == 0 || (width > 0 && n != most)) return std::nullopt;
    rest_.remove_prefix(n);
    return value;
  }

  // A point and at least one digit, as nanoseconds; digits beyond the ninth are read and dropped.
  std::optional<int32_t> Fraction() {
    if (rest_.size() < 2 || rest_[0] != '.' || rest_[1] < '0' || rest_[1] > '9') return 0;
    rest_.remove_prefix(1);
    int32_t nanos = 0;
    int digits = 0;
    while (!rest_.empty() && rest_.front() >= '0' && rest_.front() <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (rest_.front() - '0');
        ++digits;
      }
      rest_.remove_prefix(1);
    }
    for (; digits < 9; ++digits) nanos *= 10;
    return nanos;
  }

 private:
  std::string_view rest_;
};

std::optional<Time> ParseForms(std::string_view text) {
  Reader r(text);
  auto year = r.Number(4);
  if (!year || !r.Char('-')) return std::nullopt;
  auto month = r.Number(2);
  if (!month || !r.Char('-')) return std::nullopt;
  auto day = r.Number(2);
  if (!day || *month < 1 || *month > 12 || *day < 1 || *day > DaysInMonth(*year, *month)) {
    return std::nullopt;
  }
  if (r.AtEnd()) return Time::FromCivil(*year, *month, *day);

  if (!r.Char(' ') && !r.Char('T')) return std::nullopt;
  auto hour = r.Number(-2);
  if (!hour || *hour > 23 || !r.Char(':')) return std::nullopt;
  auto minute = r.Number(2);
  if (!minute || *minute > 59) return std::nullopt;
  if (r.AtEnd()) return Time::FromCivil(*year, *month, *day, *hour, *minute);

  if (!r.Char(':')) return std::nullopt;
  auto second = r.Number(2);
  if (!second || *second > 59) return std::nullopt;
  auto nanos = r.Fraction();
  if (r.AtEnd()) return Time::FromCivil(*year, *month, *day, *hour, *minute, *second, *nanos);

  int sign = r.Char('+') ? 1 : r.Char('-') ? -1 : 0;
  if (sign == 0) return std::nullopt;
  auto offset_hours = r.Number(2);
  if (!offset_hours || *offset_hours > 23 || !r.Char(':')) return std::nullopt;
  auto offset_minutes = r.Number(2);
  if (!offset_minutes || *offset_minutes > 59 || !r.AtEnd()) return std::nullopt;
  return Time::FromCivil(*year, *month, *day, *hour, *minute, *second, *nanos,
                         sign * (*offset_hours * 3600 + *offset_minutes * 60));
}

void AppendOffset(std::string& out, int32_t offset_seconds) {
  const int32_t minutes = offset_seconds / 60;
  const int32_t magnitude = minutes < 0 ? -minutes : minutes;
  fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", minutes < 0 ? '-' : '+',
                 magnitude / 60, magnitude % 60);
}

}  // namespace

Time Time::Now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  return FromUnix(now.tv_sec, static_cast<int32_t>(now.tv_nsec),
                  static_cast<int32_t>(local.tm_gmtoff));
}

Time Time::FromUnix(int64_t seconds, int32_t nanos, int32_t offset_seconds) {
  Time t;
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromCivil(int year, int month, int day, int hour, int minute, int second, int32_t nanos,
                     int32_t offset_seconds) {
  using namespace std::chrono;
  const auto days = sys_days(year_month_day(std::chrono::year(year),
                                            std::chrono::month(static_cast<unsigned>(month)),
                                            std::chrono::day(static_cast<unsigned>(day))))
                        .time_since_epoch()
                        .count();
  const int64_t wall =
      static_cast<int64_t>(days) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return FromUnix(wall - offset_seconds, nanos, offset_seconds);
}

Time Time::Parse(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  return ParseForms(text).value_or(Time());
}

std::string Time::WallClock(char separator, int max_fraction) const {
  using namespace std::chrono;
  const int64_t wall = seconds_ + offset_;
  const int64_t days = FloorDiv(wall, kSecondsPerDay);
  const int64_t of_day = wall - days * kSecondsPerDay;
  const year_month_day date{sys_days(std::chrono::days(days))};
  const int year = static_cast<int>(date.year());

  // Written digit by digit: the store renders two times per record it writes.
  char text[48];
  char* p = text;
  auto digits = [&p](int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
    p += width;
  };
  if (year < 0 || year > 9999) {
    p = fmt::format_to(p, "{:04d}", year);
  } else {
    digits(year, 4);
  }
  *p++ = '-';
  digits(static_cast<unsigned>(date.month()), 2);
  *p++ = '-';
  digits(static_cast<unsigned>(date.day()), 2);
  *p++ = separator;
  digits(of_day / 3600, 2);
  *p++ = ':';
  digits(of_day / 60 % 60, 2);
  *p++ = ':';
  digits(of_day % 60, 2);
  // The fraction is cut, never rounded, to `max_fraction` digits; then trailing zeros go.
  int32_t fraction = nanos_;
  for (int i = max_fraction; i < 9; ++i) fraction /= 10;
  int width = max_fraction;
  while (width > 0 && fraction % 10 == 0) {
    fraction /= 10;
    --width;
  }
  if (width > 0) {
    *p++ = '.';
    digits(fraction, width);
  }
  return std::string(text, p);
}

std::string Time::StoredText() const {
  std::string out = WallClock(' ', 9);
  AppendOffset(out, offset_);
  return out;
}

std::string Time::Rfc3339() const {
  std::string out = WallClock('T', 9);
  if (offset_ == 0) {
    out += 'Z';
  } else {
    AppendOffset(out, offset_);
  }
  return out;
}

std::string Time::TraceText() const {
  if (IsZero()) return "0000-00-00 00:00:00";
  return WallClock(' ', 3);
}

}  // namespace tunnelsmith::base
