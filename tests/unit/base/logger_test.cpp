/*
 * Tests the logger's line format and its thread behaviour. AppendValue decides between a bare and
 * a quoted, escaped value; FormatLine lays out time, level, msg and the fields in order. A Logger
 * built on a sink function must hand each line to the sink whole, even when several threads log at
 * once.
 */
#include "base/logger.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

using tarnwick::base::Logger;

// A value stays bare only when it is non-empty and has no space, equals sign, quote, control byte,
// invalid byte or non-ASCII blank. Backslashes and valid non-ASCII letters stay raw. Invalid bytes
// are escaped as hex, and a no-break space as a Unicode escape.
TEST(Logger, QuotingRule) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"starting", "starting"},
      {"", "\"\""},
      {"starting agent", "\"starting agent\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"line\n", "\"line\\n\""},
      {"0.0.0.0:9091", "0.0.0.0:9091"},
      {"back\\slash", "back\\slash"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "\"bad\\xff\""},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
      {"demonstration mode enabled \xe2\x80\x94 masked",
       "\"demonstration mode enabled \xe2\x80\x94 masked\""},
  };
  for (const auto& c : cases) {
    std::string out;
    Logger::AppendValue(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// The timestamp uses the process's local zone, read from TZ: UTC is written with Z and other zones
// with a numeric offset, with milliseconds kept. TZ is reset at the end so later tests see the
// default zone.
TEST(Logger, LineLayout) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1705305600123));
  EXPECT_EQ(Logger::FormatLine(t, "ERROR", "server error", {{"error", "address in use"}}),
            "time=2024-01-15T08:00:00.123Z level=ERROR msg=\"server error\" "
            "error=\"address in use\"\n");
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  EXPECT_EQ(Logger::FormatLine(t, "INFO", "x", {}),
            "time=2024-01-15T09:00:00.123+01:00 level=INFO msg=x\n");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  std::string all;
  // The sink appends to a plain string with no lock of its own, so only the logger's serialising
  // of lines keeps it intact.
  Logger log([&](std::string_view line) { all += line; });
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 200; ++j) log.Info("tick", {{"n", std::to_string(j)}});
    });
  }
  for (auto& t : ts) t.join();
  std::regex line(R"(time=\S+ level=INFO msg=tick n=\d+)");
  size_t count = 0;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(all.substr(start, nl - start), line));
    start = nl + 1;
    ++count;
  }
  // Four threads writing 200 lines each gives 800 complete lines.
  EXPECT_EQ(count, 800u);
}
