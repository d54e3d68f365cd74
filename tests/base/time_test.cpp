/*
 * Times are built from civil fields, Unix seconds or text, and compared through their three
 * renderings: stored, RFC 3339 and trace. Stored text must parse back to an equal time. The system
 * zone is replaced through TZ for the duration of a scope.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace tunnelsmith::base {
namespace {

constexpr int32_t kPlusOne = 3600;

// Trailing zeros of the fraction are dropped, so 250,000,000 ns shows as .25 and a whole second
// shows no fraction. The trace text leaves out the offset.
TEST(TimeTest, TextsOfOneInstant) {
  const Time t = Time::FromCivil(2025, 3, 4, 5, 6, 7, 250'000'000, kPlusOne);
  EXPECT_EQ(t.StoredText(), "2025-03-04 05:06:07.25+01:00");
  EXPECT_EQ(t.Rfc3339(), "2025-03-04T05:06:07.25+01:00");
  EXPECT_EQ(t.TraceText(), "2025-03-04 05:06:07.25");

  const Time utc = Time::FromCivil(2025, 3, 4, 5, 6, 7);
  EXPECT_EQ(utc.StoredText(), "2025-03-04 05:06:07+00:00");
  EXPECT_EQ(utc.Rfc3339(), "2025-03-04T05:06:07Z");
  EXPECT_EQ(utc.TraceText(), "2025-03-04 05:06:07");

  // The offset is in seconds and negative to the west: -(32400 + 1800) is -34200, written -09:30.
  const Time west = Time::FromCivil(1999, 12, 31, 23, 59, 59, 123'456'789, -(9 * 3600 + 30 * 60));
  EXPECT_EQ(west.StoredText(), "1999-12-31 23:59:59.123456789-09:30");
  EXPECT_EQ(west.Rfc3339(), "1999-12-31T23:59:59.123456789-09:30");
  // The trace cuts to milliseconds, it does not round.
  EXPECT_EQ(west.TraceText(), "1999-12-31 23:59:59.123");
  // 999,999 ns is one short of a millisecond, so the cut leaves zero and the fraction disappears.
  EXPECT_EQ(Time::FromUnix(0, 999'999, 0).TraceText(), "1970-01-01 00:00:00");
}

// The zero time is the start of year 1 in UTC, not the Unix epoch, and the trace alone writes it
// as all zeros.
TEST(TimeTest, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.StoredText(), "0001-01-01 00:00:00+00:00");
  EXPECT_EQ(zero.Rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.TraceText(), "0000-00-00 00:00:00");
  EXPECT_EQ(Time::FromCivil(1, 1, 1), zero);
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

// Digits past the ninth are cut, a missing offset reads as UTC, and missing seconds or a missing
// time of day read as zero.
TEST(TimeTest, ParseReadsEveryStoredForm) {
  struct Case {
    std::string text;
    std::string rfc3339;
  };
  const Case cases[] = {
      {"2025-03-04 05:06:07.25+01:00", "2025-03-04T05:06:07.25+01:00"},
      {"2025-03-04 05:06:07+00:00", "2025-03-04T05:06:07Z"},
      {"2025-03-04T05:06:07.123456789-07:30", "2025-03-04T05:06:07.123456789-07:30"},
      {"2025-03-04 05:06:07.1234567891234", "2025-03-04T05:06:07.123456789Z"},
      {"2025-03-04 05:06:07", "2025-03-04T05:06:07Z"},
      {"2025-03-04T05:06:07Z", "2025-03-04T05:06:07Z"},
      {"2025-03-04 05:06", "2025-03-04T05:06:00Z"},
      {"2025-03-04T5:06", "2025-03-04T05:06:00Z"},
      {"2025-03-04", "2025-03-04T00:00:00Z"},
      {"2024-02-29 00:00:00", "2024-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Time::Parse(c.text).Rfc3339(), c.rfc3339) << c.text;
  }
}

// Parse has no error to return, so callers tell failure by IsZero. 2025-02-29 is refused because
// 2025 is no leap year, while the table above accepts 2024-02-29.
TEST(TimeTest, ParseGivesTheZeroTimeForWhatFitsNoForm) {
  for (const char* text : {"", "yesterday", "2025-3-4", "2025-02-29", "2025-03-04 24:00:00",
                           "2025-03-04 05:06:07 +01:00", "2025-03-04 05:06:07+0100",
                           "2025-03-04 05:06:07.", "2025-03-04 05:06+01:00", "2025-03-04ZZ"}) {
    EXPECT_TRUE(Time::Parse(text).IsZero()) << text;
  }
}

TEST(TimeTest, StoredTextRoundTripsWithItsOffset) {
  // Covers zero, both signs and an offset that is not a whole hour (+05:45).
  for (int32_t offset : {0, kPlusOne, -5 * 3600, 5 * 3600 + 45 * 60}) {
    const Time t = Time::FromUnix(1'741'064'767, 120'000'000, offset);
    EXPECT_EQ(Time::Parse(t.StoredText()), t) << offset;
  }
}

// Sets TZ for one scope and puts the earlier setting back. TZ belongs to the whole process, so
// guards must not overlap across threads.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library reread TZ; localtime_r, for one, need not do so by itself.
    tzset();
  }
  ~ZoneGuard() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

TEST(TimeTest, NowCarriesTheSystemZone) {
  {
    ZoneGuard utc("UTC");
    const Time now = Time::Now();
    EXPECT_EQ(now.OffsetSeconds(), 0);
    EXPECT_TRUE(now.StoredText().ends_with("+00:00")) << now.StoredText();
    EXPECT_TRUE(now.Rfc3339().ends_with("Z")) << now.Rfc3339();
  }
  {
    // A fixed zone without daylight saving: five and a half hours east.
    ZoneGuard india("IST-5:30");
    // POSIX zone strings count hours west of Greenwich as positive, so "IST-5:30" gives an offset
    // of +19800 seconds.
    const Time now = Time::Now();
    EXPECT_EQ(now.OffsetSeconds(), 5 * 3600 + 30 * 60);
    EXPECT_TRUE(now.StoredText().ends_with("+05:30")) << now.StoredText();
    EXPECT_EQ(Time::Parse(now.StoredText()), now);
  }
}

}  // namespace
}  // namespace tunnelsmith::base
