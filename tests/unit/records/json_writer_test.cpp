/*
 * Tests `JsonWriter`: number formatting, string escaping, full-range integers and the failure on
 * non-finite doubles, and the indented layout. The static `AppendDouble` and `AppendString` write
 * straight into a string. An instance builds a document from Begin/End, Key and value calls, then
 * reports `Text` and `Ok`.
 */
#include "records/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using tarnwick::records::JsonWriter;

// The cases expect the shortest digits that read back to the same double. Exponent form is used
// below 1e-6 and from 1e21 upward, and negative zero keeps its sign.
TEST(JsonWriter, NumbersInEcmaScriptShortestForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0.0000001, "1e-7"},
      {123456.5, "123456.5"},
      {1e21, "1e+21"},
      {50.0, "50"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},
      {1e20, "100000000000000000000"},
      {12.35, "12.35"},
      {-3.25, "-3.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123e-20, "1.23e-18"},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter::AppendDouble(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

TEST(JsonWriter, StringEscaping) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<b>&", "\"\\u003cb\\u003e\\u0026\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\x01\x1f", "\"\\n\\r\\t\\u0001\\u001f\""},
      {"bad\xff", "\"bad\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate is invalid byte by byte
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter::AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

TEST(JsonWriter, IntegersInFullAndNonFiniteFails) {
  JsonWriter w;
  w.BeginArray();
  // These are the largest unsigned and the smallest signed 64-bit values, so both must be written
  // without going through a double.
  w.Uint(18446744073709551615ull);
  w.Int(-9223372036854775807ll - 1);
  w.EndArray();
  EXPECT_EQ(w.Text(), "[18446744073709551615,-9223372036854775808]");
  EXPECT_TRUE(w.Ok());
  JsonWriter bad;
  // A NaN leaves the writer not `Ok`; the text is not checked.
  bad.Double(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(bad.Ok());
}

TEST(JsonWriter, IndentedLayout) {
  JsonWriter w(true);
  w.BeginObject();
  w.Key("a");
  w.Int(1);
  w.Key("list");
  w.BeginArray();
  w.BeginObject();
  w.Key("b");
  w.Bool(true);
  w.EndObject();
  w.EndArray();
  w.Key("empty");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  // Two spaces per level, with a space after each colon, and an empty array stays "[]" on one
  // line.
  EXPECT_EQ(
      w.Text(),
      "{\n  \"a\": 1,\n  \"list\": [\n    {\n      \"b\": true\n    }\n  ],\n  \"empty\": []\n}");
}
