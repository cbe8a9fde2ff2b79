// API token generation from the kernel's random source, and the stored token's form.
#include "auth/token.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

namespace tarnwick::auth {

namespace {

// 248 is the largest multiple of 62 that fits in a byte: bytes from 248 up are thrown
// away so that byte % 62 is uniform over the alphabet.
constexpr unsigned kAcceptBelow = 248;
static_assert(kAcceptBelow % kAlphabet.size() == 0);

constexpr bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

base::Status KernelRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SystemError(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

base::Result<std::string> GenerateOnce(const RandomSource& source) {
  std::string token;
  token.reserve(kTokenLength);
  // About 3% of bytes are rejected, so one batch nearly always suffices.
  std::array<uint8_t, 64> batch{};
  while (token.size() < kTokenLength) {
    if (auto st = source(batch); !st.ok()) return st.error().wrap("reading random character");
    for (uint8_t b : batch) {
      if (b >= kAcceptBelow) continue;
      token += kAlphabet[b % kAlphabet.size()];
      if (token.size() == kTokenLength) break;
    }
  }
  return token;
}

base::Result<std::string> GenerateOnce() { return GenerateOnce(KernelRandom); }

base::Result<std::string> Generate(const RandomSource& source) {
  for (int i = 0; i < kMaxAttempts; ++i) {
    auto candidate = GenerateOnce(source);
    if (!candidate.ok()) return candidate.error();
    if (HasLetter(*candidate) && HasDigit(*candidate)) return candidate;
  }
  return base::Error{"could not generate alphanumeric token", 0};
}

base::Result<std::string> Generate() { return Generate(KernelRandom); }

bool HasLetter(std::string_view s) {
  for (char c : s) {
    if (isLetter(c)) return true;
  }
  return false;
}

bool HasDigit(std::string_view s) {
  for (char c : s) {
    if (isDigit(c)) return true;
  }
  return false;
}

bool IsValidToken(std::string_view token) {
  if (token.size() != kTokenLength) return false;
  for (char c : token) {
    if (!isLetter(c) && !isDigit(c)) return false;
  }
  return HasLetter(token);
}

}  // namespace tarnwick::auth
