#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "collector/probes.hpp"

namespace tarnwick::collector {

/// Reads "2006-01-02 15:04" (four-digit year, two-digit month, day and minute, one- or
/// two-digit hour, 24-hour clock) as a UTC instant and writes it as "2006-01-02T15:04:00Z";
/// nullopt when the text has another form or names no real date. Pure.
std::optional<std::string> ParseWhoTime(std::string_view text);

/// Parses the output of `who`: one entry per line with at least two fields (name, line,
/// then date and time, then the comment holding the remote host in parentheses). Entries
/// keep the order of the lines. Pure.
std::vector<r::UserInfo> ParseWho(std::string_view output);

/// Runs `who` (found on PATH, no arguments) under `ctx` and parses its standard output;
/// an error when it cannot start, exits non-zero or is killed at the deadline.
base::Result<std::vector<r::UserInfo>> collectUsersWho(const base::Context& ctx);

/// Sessions reported by `who`; absent (never empty) when nobody is logged in or `who` is
/// missing, fails or times out. Never throws; thread-safe.
r::List<r::UserInfo> CollectUsers(const base::Context& ctx);

}  // namespace tarnwick::collector
