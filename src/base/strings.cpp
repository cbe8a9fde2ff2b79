// Small string helpers for the kernel's text files.
#include "base/strings.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace tarnwick::base {

namespace {

// The predicate decides which bytes count as trimmable; the result is a view into `s`, so it lives
// only as long as the text it came from. When every byte is trimmed (for example "  "), b stops at
// 2, the second loop never runs, and an empty view is returned.
template <class Trimmed>
std::string_view trimWhere(std::string_view s, Trimmed trimmed) {
  size_t b = 0, e = s.size();
  while (b < e && trimmed(s[b])) ++b;
  while (e > b && trimmed(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::string_view TrimSpace(std::string_view s) { return trimWhere(s, IsSpace); }

std::string_view TrimBlanks(std::string_view s) {
  return trimWhere(s, [](char c) { return c == ' ' || c == '\t'; });
}

// Splits at runs of white space, so "  a\tb  " gives "a" and "b". Leading and trailing white space
// produce no empty field because a field is pushed only when j moved past i.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // Most lines split here have a few fields; one allocation covers them.
  out.reserve(16);
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Always returns at least one piece: "" gives one empty piece, "a,,b" gives "a", "" and "b", and a
// trailing separator adds an empty last piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Only starts a line while bytes remain, so "a\n" gives just "a" while "\n" gives one empty line.
std::vector<std::string_view> OutputLines(std::string_view s, size_t maxLine) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t p = s.find('\n', start);
    std::string_view line =
        p == std::string_view::npos ? s.substr(start) : s.substr(start, p - start);
    // The length is checked before the carriage return is dropped, so a CR counts towards maxLine.
    // An overlong line stops the split, and it and everything after it are dropped.
    if (line.size() > maxLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// SIZE_MAX means no line is ever too long, so the split runs to the end of the text.
std::vector<std::string_view> Lines(std::string_view s) { return OutputLines(s, SIZE_MAX); }

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps negative char values, which are undefined for std::tolower,
  // out of the call.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Comparing the sizes first lets the three-iterator std::equal read b only within its own
  // length.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<uint64_t> ParseU64(std::string_view s, int base) {
  // Signs are rejected here, so only digits in `base` are accepted; from_chars takes no prefix, so
  // base 16 reads "ff" as 255 but rejects "0xff". Overflow comes back as an error and gives
  // nullopt.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The end check rejects trailing text: "12a" gives nullopt, not 12.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> ParseI64(std::string_view s) {
  // from_chars accepts '-' but not '+', so one '+' is stripped by hand. "+", "++5" and "+-5" are
  // then rejected.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseDouble(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  // A value outside double's range, such as "1e400", comes back as result_out_of_range and gives
  // nullopt.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

void AppendHex(std::string& out, const unsigned char* bytes, size_t n) {
  // High nibble first, so the byte 0xAB appends "ab".
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + 2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
}

}  // namespace tarnwick::base
