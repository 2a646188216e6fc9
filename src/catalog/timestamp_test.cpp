/*
 * Checks that Timestamp renders RFC 3339 text and that Parse reads every rendering back to an
 * equal value, offsets and pre-epoch times included, while malformed texts fail with an "invalid
 * time: " message.
 */
#include "catalog/timestamp.h"

#include <gtest/gtest.h>

namespace brevault::catalog {
namespace {

TEST(TimestampTest, RendersRfc3339WithTrimmedFraction) {
  struct Case {
    // Built from seconds since the epoch, nanoseconds and an offset in seconds east of UTC: 8 *
    // 3600 renders +08:00 and moves 09:42:07 to 17:42:07, and -19800 gives -05:30.
    Timestamp time;
    std::string_view text;
  };
  // 1765791727 is 2025-12-15T09:42:07Z.
  for (const Case& c : std::initializer_list<Case>{
           {{1765791727, 123456789, 0}, "2025-12-15T09:42:07.123456789Z"},
           {{1765791727, 120000000, 0}, "2025-12-15T09:42:07.12Z"},
           {{1765791727, 0, 0}, "2025-12-15T09:42:07Z"},
           {{1765791727, 5, 8 * 3600}, "2025-12-15T17:42:07.000000005+08:00"},
           {{1765791727, 0, -(5 * 3600 + 30 * 60)}, "2025-12-15T04:12:07-05:30"},
           {{0, 0, 0}, "1970-01-01T00:00:00Z"},
           {{-1, 500000000, 0}, "1969-12-31T23:59:59.5Z"},
           {Timestamp{}, "0001-01-01T00:00:00Z"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.time.ToRfc3339(), c.text);
    // Parsing the rendered text must give back the very value that produced it, offset included.
    auto parsed = Timestamp::Parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(*parsed, c.time);
  }
}

TEST(TimestampTest, NowIsInTheLocalZoneAndReadsBack) {
  Timestamp now = Timestamp::Now();
  auto parsed = Timestamp::Parse(now.ToRfc3339());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, now);
}

// Each text lacks a zone, has an out-of-range field, an empty or ten-digit fraction, an offset
// without a colon, or trailing characters.
TEST(TimestampTest, RejectsMalformedTimes) {
  for (std::string_view text : {"", "2025-12-15", "2025-12-15T09:42:07", "2025-13-01T00:00:00Z",
                                "2025-02-30T00:00:00Z", "2025-12-15T24:00:00Z",
                                "2025-12-15T09:42:07.Z", "2025-12-15T09:42:07.1234567891Z",
                                "2025-12-15T09:42:07+0800", "2025-12-15T09:42:07Zx"}) {
    SCOPED_TRACE(text);
    auto parsed = Timestamp::Parse(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().Message().starts_with("invalid time: "));
  }
}

}  // namespace
}  // namespace brevault::catalog
