/*
 * Checks the string helpers and rounding: two trimming functions with different character sets,
 * splitting into fields and lines, a line cut-off for program output, number parsing that rejects
 * any extra text, and two-decimal rounding.
 */
#include "base/strings.hpp"

#include <gtest/gtest.h>

#include <array>

#include "base/round.hpp"

using namespace tarnwick::base;

TEST(Strings, Trims) {
  // Input, then what TrimSpace and TrimBlanks leave of it.
  const std::array<std::string_view, 3> cases[] = {
      {"", "", ""},    {" \t ", "", ""},          {"\t a b \t", "a b", "a b"},
      {"x", "x", "x"}, {" \va\f ", "a", "\va\f"}, {"\r\n a \n", "a", "\r\n a \n"},
  };
  // TrimBlanks strips only spaces and tabs, so "\va\f" keeps its vertical tab and form feed.
  // TrimSpace also strips \v, \f, \r and \n.
  for (const auto& [in, space, blanks] : cases) {
    EXPECT_EQ(TrimSpace(in), space) << in;
    EXPECT_EQ(TrimBlanks(in), blanks) << in;
  }
}

TEST(Strings, FieldsAndLines) {
  // Fields splits on runs of any whitespace and yields no empty fields. Lines strips "\r\n" as
  // well as "\n", keeps an empty middle line, and adds no empty line after a final newline.
  EXPECT_EQ(Fields("  a \t b\nc  "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(Lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(Lines("a\n"), (std::vector<std::string_view>{"a"}));
}

TEST(Strings, OutputLinesEndBeforeAnOverlongLine) {
  const std::string longLine(kMaxOutputLine + 1, 'x');
  // OutputLines stops at the first line longer than kMaxOutputLine and drops that line and
  // everything after it, so "c" is lost as well.
  EXPECT_EQ(OutputLines("a\r\nb\n" + longLine + "\nc\n"),
            (std::vector<std::string_view>{"a", "b"}));
  const std::string fits(kMaxOutputLine, 'x');
  // A line of exactly kMaxOutputLine fits, and a last line without a newline still counts, giving
  // 2.
  EXPECT_EQ(OutputLines(fits + "\nc").size(), 2u);
  // The second argument sets the limit: "abcd" is 4 characters, more than 3, so nothing is
  // returned even though "xy" would fit.
  EXPECT_EQ(OutputLines("abcd\nxy", 3), (std::vector<std::string_view>{}));
}

TEST(Strings, CheckedNumbers) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {{"8080", 8080},
               {"+5", 5},
               {"-5", -5},
               {" 8080", std::nullopt},
               {"8080 ", std::nullopt},
               {"abc", std::nullopt},
               {"", std::nullopt},
               {"+-1", std::nullopt},
               {"99999999999999999999", std::nullopt}};
  // A single leading sign is accepted. Surrounding blanks, a doubled sign, empty text, and values
  // beyond int64 give nullopt rather than a clamped number.
  for (const auto& c : cases) EXPECT_EQ(ParseI64(c.in), c.want) << c.in;
  EXPECT_EQ(ParseU64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseU64("-1"), std::nullopt);
  EXPECT_EQ(ParseU64("0A", 16), 10u);
  EXPECT_EQ(ParseDouble("12.5"), 12.5);
  EXPECT_EQ(ParseDouble("1.2.3"), std::nullopt);
}

TEST(Round2, HalvesAwayFromZeroInBinary64) {
  struct Case {
    double in, want;
  } cases[] = {{12.345678, 12.35}, {0.125, 0.13},   {1.005, 1},      {0.456, 0.46},
               {2.5, 2.5},         {-0.125, -0.13}, {47.235, 47.24}, {33.333333, 33.33}};
  // Rounding works on the binary64 value. 0.125 is exact, so it rounds half away from zero to
  // 0.13. 1.005 is stored slightly below 1.005, so it becomes 1.
  for (const auto& c : cases) EXPECT_EQ(Round2(c.in), c.want) << c.in;
}
