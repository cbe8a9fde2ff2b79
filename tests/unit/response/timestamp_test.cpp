/*
 * Checks that `response::RFC3339` writes whole UTC seconds, flooring times before the epoch, and
 * prints `ZeroTime` as year 1.
 */
#include "response/timestamp.hpp"

#include <gtest/gtest.h>

using namespace tarnwick::response;
using namespace std::chrono;

TEST(Timestamp, WholeSecondsUtc) {
  Time t{milliseconds(1705305600999)};  // 2024-01-15 08:00:00.999 UTC
  EXPECT_EQ(RFC3339(t), "2024-01-15T08:00:00Z");
  EXPECT_EQ(RFC3339(ZeroTime()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(RFC3339(Time{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(RFC3339(Time{milliseconds(-1)}), "1969-12-31T23:59:59Z");
}
