#pragma once

// Small string helpers: trimming, splitting, case folding, number parsing.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarnwick::base {

/// ASCII white space as the kernel's text files use it (blank, tab, CR, LF, VT, FF).
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/// Trims ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);
/// Trims blanks and tabs at both ends (HTTP's optional white space; the tab after a key in
/// /proc/<pid>/status), keeping any other white space.
std::string_view TrimBlanks(std::string_view s);
/// Splits at runs of ASCII white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view s);
/// Splits at every occurrence of `sep` (keeps empty pieces).
std::vector<std::string_view> Split(std::string_view s, char sep);
/// Splits text into lines at line feeds, dropping a carriage return before each;
/// a final line without line feed counts, an empty tail does not.
std::vector<std::string_view> Lines(std::string_view s);
/// Longest line of a child's output that is read: a 64 KiB buffer holds the line and its
/// line feed.
inline constexpr size_t kMaxOutputLine = 64 * 1024 - 1;
/// Lines of a child's output as Lines() splits them, ending before the first line longer
/// than `maxLine` bytes (counted with its carriage return); the lines before it are kept.
std::vector<std::string_view> OutputLines(std::string_view s, size_t maxLine = kMaxOutputLine);
/// ASCII lower case copy.
std::string ToLower(std::string_view s);
/// ASCII upper case copy.
std::string ToUpper(std::string_view s);
/// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

/// Parses an unsigned decimal number; the whole text must be digits (no sign, no blanks).
std::optional<uint64_t> ParseU64(std::string_view s, int base = 10);
/// Parses a signed decimal number with an optional leading '+' or '-'; whole text.
std::optional<int64_t> ParseI64(std::string_view s);
/// Parses a decimal floating-point number (whole text, optional sign, no blanks).
std::optional<double> ParseDouble(std::string_view s);
/// Appends `n` bytes as lower-case hex, two digits each, to `out`.
void AppendHex(std::string& out, const unsigned char* bytes, size_t n);

}  // namespace tarnwick::base
