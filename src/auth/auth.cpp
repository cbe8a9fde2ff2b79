// Token checks: app token, constant-time comparison and Unicode blank trimming.
#include "auth/auth.hpp"

#include <cstdlib>

#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace tarnwick::auth {

namespace {

// The code point that ends at `end` (exclusive) and its length, or length 0 when the
// bytes before `end` are not one complete valid sequence.
std::pair<uint32_t, size_t> decodeLast(std::string_view s) {
  size_t start = s.size();
  // A sequence is at most four bytes: step back over continuation bytes to its lead.
  for (size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    start = s.size() - back;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  auto [cp, len] = base::DecodeUtf8(s.substr(start));
  if (len == 0 || start + len != s.size()) return {0, 0};
  return {cp, len};
}

}  // namespace

const std::string& AppToken() {
  static const std::string token = [] {
    const char* env = std::getenv("TARNWICK_APP_TOKEN");
    if (env != nullptr && *env != '\0') return std::string(env);
    return std::string(TARNWICK_BUILD_APP_TOKEN);
  }();
  return token;
}

bool ConstantTimeEqual(std::string_view given, std::string_view expected) {
  if (given.empty() || expected.empty() || given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return diff == 0;
}

bool IsUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    auto [cp, len] = base::DecodeUtf8(s);
    if (len == 0 || !IsUnicodeSpace(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    auto [cp, len] = decodeLast(s);
    if (len == 0 || !IsUnicodeSpace(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

bool Authorized(std::string_view givenAppToken, std::string_view givenApiToken,
                std::string_view apiToken) {
  // The app token is checked first; the API token is not even looked at without it.
  if (!ConstantTimeEqual(givenAppToken, AppToken())) return false;
  return ConstantTimeEqual(givenApiToken, apiToken);
}

}  // namespace tarnwick::auth
