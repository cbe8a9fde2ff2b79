#pragma once

// Token checks: the app token, the constant-time comparison and the blank trimming applied
// to presented tokens. Token generation and form are in auth/token.hpp.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::auth {

/// The app token shared with the companion app: TARNWICK_APP_TOKEN from the environment
/// when set and non-empty, else the 10-digit value fixed at build time. Read once.
const std::string& AppToken();

/// Constant-time equality of two non-empty texts: false when either is empty or the
/// lengths differ; otherwise the time taken does not depend on where they differ.
bool ConstantTimeEqual(std::string_view given, std::string_view expected);

/// True for the code points Unicode counts as white space (ASCII blanks, NEL, NBSP and
/// the Unicode space separators, line and paragraph separators).
bool IsUnicodeSpace(uint32_t cp);

/// `s` without leading and trailing Unicode white space. Invalid UTF-8 is never trimmed.
std::string_view TrimUnicodeSpace(std::string_view s);

/// True when `givenAppToken` is the app token and `givenApiToken` is `apiToken`; the API
/// token is not compared at all without the app token. An empty `apiToken` rejects every
/// pair. Never logs.
bool Authorized(std::string_view givenAppToken, std::string_view givenApiToken,
                std::string_view apiToken);

}  // namespace tarnwick::auth
