// Time: an instant with nanosecond precision together with the UTC offset it was observed in.
// It owns the three texts the system writes (the stored form, RFC 3339 for JSON, the trace's
// millisecond form) and the tolerant reader of stored texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tunnelsmith::base {

class Time {
 public:
  // The zero time, 0001-01-01 00:00:00 UTC: what "no time" and an unreadable text read as.
  Time() = default;

  // The current instant with the offset of the system time zone.
  static Time Now();
  // `seconds` since 1970-01-01 00:00:00 UTC, `nanos` within the second (0..999999999) and the
  // offset east of UTC in seconds that the value is shown in.
  static Time FromUnix(int64_t seconds, int32_t nanos = 0, int32_t offset_seconds = 0);
  // The wall-clock reading of a calendar date and time at `offset_seconds` east of UTC.
  static Time FromCivil(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        int32_t nanos = 0, int32_t offset_seconds = 0);

  // Reads a stored time text. One trailing "Z" is dropped, then the first form that fits the
  // whole text wins: "2006-01-02 15:04:05.999999999-07:00", the same with "T" for the blank,
  // "2006-01-02 15:04:05.999999999" (blank or "T"), "2006-01-02 15:04" (blank or "T"), and
  // "2006-01-02". A text without an offset is UTC; one with an offset keeps it. A text that fits
  // no form gives the zero time: old or foreign rows never make a read fail.
  static Time Parse(std::string_view text);

  bool IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }
  int32_t OffsetSeconds() const { return offset_; }
  // The same instant shown at another offset.
  Time In(int32_t offset_seconds) const { return FromUnix(seconds_, nanos_, offset_seconds); }

  // The stored form: "2025-03-04 05:06:07.25+01:00": the wall clock at the value's offset, the
  // fraction without trailing zeros (left out when zero), the offset as ±hh:mm.
  std::string StoredText() const;
  // RFC 3339 with the stored fraction: "2025-03-04T05:06:07.25+01:00", "Z" for a zero offset.
  std::string Rfc3339() const;
  // The trace's form: "2025-03-04 05:06:07.25", milliseconds cut to at most three digits
  // without trailing zeros and no offset; the zero time is "0000-00-00 00:00:00".
  std::string TraceText() const;

  // Same instant and same offset.
  friend bool operator==(const Time&, const Time&) = default;

 private:
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01 00:00:00 UTC

  // "2025-03-04<sep>05:06:07" followed by up to `max_fraction` digits of the fraction.
  std::string WallClock(char separator, int max_fraction) const;

  int64_t seconds_ = kZeroSeconds;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

}  // namespace tunnelsmith::base
