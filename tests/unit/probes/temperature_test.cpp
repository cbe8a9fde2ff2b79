/*
 * Tests the thermal zone reading: parsing one zone's text, and choosing the hottest zone on a
 * fixture host.
 */
#include "collector/probes/temperature.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

using namespace tarnwick;
using namespace tarnwick::collector;
using tarnwick::testing::FixtureHost;

TEST(Temperature, ZoneText) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"45\n", 45.0},     {"200", 200.0},        {"201", 0.2},          {"47235", 47.24},
      {"85123\n", 85.12}, {"-5", -5.0},          {"  47234  ", 47.23},  {"hot", std::nullopt},
      {"", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt},
  };
  // Values up to 200 are degrees. Larger ones are millidegrees, divided by 1000 and rounded to two
  // places: 201 gives 0.2 and 47235 gives 47.24. Non-numeric, empty, nan and inf give nullopt.
  for (const auto& c : cases) EXPECT_EQ(ParseZoneTemperature(c.text), c.want) << c.text;
}

TEST(Temperature, HottestZoneWins) {
  struct Case {
    const char* scenario;
    std::optional<double> want;
  } cases[] = {
      {"thermal", 85.12},  // 47234 and 85123; the non-numeric zone is skipped
      {"thermal-threshold", 0.2}, {"thermal-garbage", std::nullopt},
      {"armv7-board", 53.69},     {"x86-server", std::nullopt},  // no thermal zones at all
  };
  const auto ctx = base::Context::Background();
  for (const auto& c : cases) {
    // Unparsable zones are skipped; no zones, or only garbage, gives nullopt.
    EXPECT_EQ(CollectTemperature(ctx, FixtureHost(c.scenario)), c.want) << c.scenario;
  }
}
