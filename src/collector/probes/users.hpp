#pragma once

// The logged-in users probe and its utmp parser.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/host_fs.hpp"
#include "records/records.hpp"

namespace tarnwick::collector {

namespace r = tarnwick::records;

/// Where the login records are, as a host path (glibc's _PATH_UTMP).
inline constexpr std::string_view kUtmpPath = "/var/run/utmp";

/// Parses login records in the host's own utmp layout (struct utmpx), in file order:
/// user-process entries with a user name whose process `alive` says still exists (a
/// session that ended without its record being cleared is not listed, as `who` does);
/// entries with pid 0 or below are kept. logged_in_since is the login instant in UTC,
/// remote_ip the record's host text. A trailing partial record is ignored. Pure but for
/// `alive`.
std::vector<r::UserInfo> ParseUtmp(std::string_view bytes,
                                   const std::function<bool(int32_t pid)>& alive);

/// The logged-in sessions from host.Path(kUtmpPath), checking processes under
/// host.Path("/proc"); absent (never empty) when nobody is logged in or the file cannot
/// be read. Never throws; thread-safe.
r::List<r::UserInfo> CollectUsers(const base::Context& ctx, const base::HostFs& host);

}  // namespace tarnwick::collector
