#pragma once

// API tokens: generating them and checking the form of a stored one.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarnwick::auth {

/// Characters of generated tokens, in index order.
inline constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr size_t kTokenLength = 40;
/// Candidates drawn by Generate before it gives up.
inline constexpr int kMaxAttempts = 16;

/// Fills the whole buffer with random bytes or returns an error. Must be safe to call
/// from the thread that calls Generate.
using RandomSource = std::function<base::Status(std::span<uint8_t>)>;

/// The kernel's cryptographic random source (getrandom(2), retried on EINTR and short
/// reads). Errors carry errno. Thread-safe.
base::Status KernelRandom(std::span<uint8_t> out);

/// A new 40-character token with at least one letter and one digit (at most 16 draws).
/// Errors: "reading random character: …", "could not generate alphanumeric token".
/// Thread-safe.
base::Result<std::string> Generate();
/// Generate drawing its bytes from `source` (tests use a scripted source).
base::Result<std::string> Generate(const RandomSource& source);
/// One candidate: 40 characters drawn uniformly (no modulo bias) from the kernel's
/// random source. Error: "reading random character: …". Thread-safe.
base::Result<std::string> GenerateOnce();
/// GenerateOnce drawing its bytes from `source`.
base::Result<std::string> GenerateOnce(const RandomSource& source);
/// True when `s` holds at least one ASCII letter (a–z, A–Z).
bool HasLetter(std::string_view s);
/// True when `s` holds at least one ASCII digit.
bool HasDigit(std::string_view s);
/// Stored-token validity: exactly 40 bytes, all ASCII letters or digits, one letter at least.
bool IsValidToken(std::string_view token);

}  // namespace tarnwick::auth
