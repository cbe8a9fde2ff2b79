/*
 * Tests three helpers: TrimUnicodeSpace strips Unicode white space from both ends of UTF-8 text,
 * ConstantTimeEqual compares two texts and never reports a match when either is empty, and
 * AppToken returns a ten-digit value unless the environment overrides it.
 */
#include "auth/auth.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::auth {
namespace {

// Trimming stops at the first sequence that is not a white-space character. A zero-width space at
// the edge, or a malformed byte at either end, therefore leaves the whole text as it is, while
// blanks inside the text are never touched.
TEST(TrimUnicodeSpace, RemovesEveryUnicodeBlankAtBothEnds) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ascii", " \t\n\v\f\rtok \t", "tok"},
      {"next line and no-break space", "\u0085\u00a0tok\u00a0\u0085", "tok"},
      {"ogham, en quad, hair space", "\u1680\u2000tok\u200a", "tok"},
      {"line and paragraph separators", "\u2028tok\u2029", "tok"},
      {"narrow, math and ideographic spaces", "\u202f\u205ftok\u3000", "tok"},
      {"inner blanks kept", "\u3000a b\u00a0c\u3000", "a b\u00a0c"},
      {"zero width space is not white space", "\u200btok", "\u200btok"},
      {"invalid byte stops trimming", "\xa0tok\xc2", "\xa0tok\xc2"},
      {"only blanks", " \u3000\u2003 ", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.name;
  }
}

TEST(ConstantTimeEqual, EqualityOfNonEmptyTexts) {
  struct Case {
    const char* name;
    std::string given;
    std::string expected;
    bool want;
  };
  // Both texts empty gives false, so an empty expected token can never be matched by an empty
  // given one.
  const Case cases[] = {
      {"equal", "abc", "abc", true},
      {"last byte differs", "abd", "abc", false},
      {"first byte differs", "xbc", "abc", false},
      {"shorter", "ab", "abc", false},
      {"longer", "abcd", "abc", false},
      {"both empty", "", "", false},
      {"given empty", "", "abc", false},
      {"expected empty", "abc", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.given, c.expected), c.want) << c.name;
}

TEST(AppToken, IsTheBuildTimeTenDigitsWithoutOverride) {
  // When the variable is set, AppToken returns its value, which need not be ten digits, so the
  // check only holds without it.
  if (std::getenv("TARNWICK_APP_TOKEN") != nullptr) GTEST_SKIP() << "overridden here";
  const std::string& t = AppToken();
  ASSERT_EQ(t.size(), 10U);
  for (char c : t) EXPECT_TRUE(c >= '0' && c <= '9') << t;
}

}  // namespace
}  // namespace tarnwick::auth
