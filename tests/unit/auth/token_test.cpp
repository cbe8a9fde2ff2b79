/*
 * Tests token generation and validation. A token is 40 characters from a 62-character alphabet,
 * drawn from a RandomSource whose bytes 248 to 255 are skipped, and candidates are retried until
 * one holds both a letter and a digit. A scripted source replays fixed bytes and counts the
 * batches it is asked for. With it the tests check the rejection rule, that every character can
 * appear, the limit of sixteen candidates, and that a source error ends generation at once.
 */
#include "auth/token.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace tarnwick;
using auth::RandomSource;

namespace {

// A source that hands out `bytes` in order, repeating from the start when exhausted,
// and counts how many batches were asked for.
RandomSource Scripted(std::vector<uint8_t> bytes, int* calls) {
  // The cursor is shared through a pointer, so every copy of the returned source continues from
  // where the last read stopped rather than starting again at the first byte.
  auto pos = std::make_shared<size_t>(0);
  return [bytes = std::move(bytes), pos, calls](std::span<uint8_t> out) -> base::Status {
    ++*calls;
    for (auto& b : out) {
      b = bytes[*pos % bytes.size()];
      ++*pos;
    }
    return {};
  };
}

}  // namespace

// IsValidToken needs exactly 40 ASCII letters or digits with at least one letter. A letters-only
// text passes here even though Generate also demands a digit.
TEST(Token, Validity) {
  const std::string letters40(40, 'a');
  struct Case {
    const char* name;
    std::string in;
    bool want;
  } cases[] = {
      {"letters and digits", "abcdefghijABCDEFGHIJ0123456789abcdefghij", true},
      {"letters only", letters40, true},
      {"digits only", std::string(40, '7'), false},
      {"39 chars", std::string(39, 'a'), false},
      {"41 chars", std::string(41, 'a'), false},
      {"dash", std::string(39, 'a') + "-", false},
      {"blank", std::string(39, 'a') + " ", false},
      {"non-ascii letter", std::string(38, 'a') + "\xc3\xa9", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::IsValidToken(c.in), c.want) << c.name;
}

TEST(Token, LetterAndDigitChecks) {
  struct Case {
    const char* in;
    bool letter, digit;
  } cases[] = {{"", false, false},
               {"a", true, false},
               {"Z9", true, true},
               {"09", false, true},
               {"-_ ", false, false}};
  // Both checks look only at ASCII classes, and the empty text has neither.
  for (const auto& c : cases) {
    EXPECT_EQ(auth::HasLetter(c.in), c.letter) << c.in;
    EXPECT_EQ(auth::HasDigit(c.in), c.digit) << c.in;
  }
}

TEST(Token, GeneratedTokensHaveTheFormAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = auth::Generate();
    ASSERT_TRUE(t.ok()) << t.error().message;
    ASSERT_EQ(t->size(), 40u);
    for (char c : *t) ASSERT_NE(auth::kAlphabet.find(c), std::string_view::npos) << *t;
    EXPECT_TRUE(auth::HasLetter(*t) && auth::HasDigit(*t)) << *t;
    EXPECT_TRUE(auth::IsValidToken(*t));
    seen.insert(*t);
  }
  // All 50 generated tokens must be distinct.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Token, BytesFromTheRejectedRangeAreSkipped) {
  // 248..255 would bias the first characters if reduced modulo 62; they must be dropped.
  int calls = 0;
  std::vector<uint8_t> bytes = {248, 255, 0, 61, 62, 123, 250, 26, 52};
  auto t = auth::GenerateOnce(Scripted(bytes, &calls));
  ASSERT_TRUE(t.ok());
  // Accepted bytes cycle 0,61,62,123,26,52 → a,9,a,9,A,0.
  EXPECT_EQ(t->substr(0, 6), "a9a9A0");
  // Skipped bytes do not shorten the token: more bytes are read until all 40 positions are filled.
  EXPECT_EQ(t->size(), 40u);
}

// The bytes 0 to 247 are all accepted, and the shared cursor keeps advancing across the 20 calls.
// At least 800 bytes are read in total, which walks the full cycle, so every residue modulo 62,
// and hence every alphabet index, is produced.
TEST(Token, EveryIndexOfTheAlphabetIsReachable) {
  std::vector<uint8_t> bytes;
  for (int b = 0; b < 248; ++b) bytes.push_back(static_cast<uint8_t>(b));
  std::set<char> chars;
  int calls = 0;
  auto source = Scripted(bytes, &calls);
  for (int i = 0; i < 20; ++i) {
    auto t = auth::GenerateOnce(source);
    ASSERT_TRUE(t.ok());
    chars.insert(t->begin(), t->end());
  }
  EXPECT_EQ(chars.size(), 62u);
}

TEST(Token, GivesUpAfterSixteenCandidatesWithoutADigit) {
  int calls = 0;
  // Bytes 0, 1 and 2 map only to the first three letters, so no candidate ever contains a digit
  // and every attempt is rejected.
  auto t = auth::Generate(Scripted({0, 1, 2}, &calls));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message, "could not generate alphanumeric token");
  EXPECT_EQ(calls, 16);  // one batch per candidate
}

TEST(Token, RandomSourceFailureStopsAtOnce) {
  int calls = 0;
  RandomSource failing = [&](std::span<uint8_t>) -> base::Status {
    ++calls;
    return base::SystemError(EIO);
  };
  // The source error is returned at once with a prefix; no further batch is requested.
  auto t = auth::Generate(failing);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message, "reading random character: input/output error");
  EXPECT_EQ(calls, 1);
}
