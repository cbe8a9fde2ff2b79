/*
 * Tests RFC 3339 text for `Time` and the unset handling of `Instant`. Times are truncated to whole
 * seconds in UTC.
 */
#include "records/timestamp.hpp"

#include <gtest/gtest.h>

using namespace tarnwick::records;
using namespace std::chrono;

TEST(Timestamp, WholeSecondsUtc) {
  Time t{milliseconds(1705305600999)};  // 2024-01-15 08:00:00.999 UTC
  EXPECT_EQ(RFC3339(t), "2024-01-15T08:00:00Z");
  EXPECT_EQ(RFC3339(ZeroTime()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(RFC3339(Time{}), "1970-01-01T00:00:00Z");
  // Truncation floors toward the past: one millisecond before the epoch is the last second of the
  // previous day.
  EXPECT_EQ(RFC3339(Time{milliseconds(-1)}), "1969-12-31T23:59:59Z");
}

TEST(Timestamp, InstantTextAndUnset) {
  const Instant unset;
  EXPECT_FALSE(unset.IsSet());
  EXPECT_EQ(unset.Text(), "");
  const Instant t = Time{milliseconds(1705305600999)};
  EXPECT_TRUE(t.IsSet());
  EXPECT_EQ(t.Text(), "2024-01-15T08:00:00Z");
  // The size check rules out a separate flag. Unset must be marked inside the `Time` value itself,
  // and the epoch is not that mark.
  EXPECT_EQ(Instant(Time{}).Text(), "1970-01-01T00:00:00Z");  // the epoch is a set instant
  EXPECT_EQ(sizeof(Instant), sizeof(Time));
}
