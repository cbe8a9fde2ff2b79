#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarnwick::security {

/// Characters of generated tokens, in index order.
inline constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr size_t kTokenLength = 40;

/// A new 40-character token with at least one letter and one digit (at most 16 draws).
/// Errors: "reading random character: …", "could not generate alphanumeric token".
base::Result<std::string> Generate();
/// One candidate: 40 characters drawn uniformly (no modulo bias) from the kernel's
/// random source.
base::Result<std::string> GenerateOnce();
bool HasLetter(std::string_view s);
bool HasDigit(std::string_view s);
/// Stored-token validity: exactly 40 bytes, all ASCII letters or digits, one letter at least.
bool Valid(std::string_view token);

}  // namespace tarnwick::security
