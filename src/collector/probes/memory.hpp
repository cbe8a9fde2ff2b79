#pragma once

// The memory probe and its parsers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/host_fs.hpp"
#include "collector/probes/readings.hpp"
#include "records/records.hpp"

namespace tarnwick::collector {

namespace r = tarnwick::records;

/// Parses /proc/meminfo: each line splits at ':' into a trimmed key and value (lines that
/// do not split into exactly two parts are ignored); " kB" is removed and the number ×
/// 1024. Only the lines the memory figures use are kept (MemTotal, MemFree, MemAvailable,
/// Buffers, Cached, SReclaimable, Active(file), Inactive(file), SwapTotal, SwapFree); a
/// value on one of them that is not an unsigned number fails the whole parse. Pure.
std::optional<MeminfoValues> ParseMeminfo(std::string_view text);

/// Sum of the "low" watermarks of /proc/zoneinfo, in pages; nullopt when a value is not a
/// number. Pure.
std::optional<uint64_t> ParseZoneinfoLow(std::string_view text);

/// Physical-memory fields and usage percent from meminfo values: used = total − free −
/// buffers − cached (never below 0), cached = Cached + SReclaimable, available =
/// MemAvailable or, without it, the kernel's own estimate from the zone watermarks
/// (`lowBytes`, nullopt when /proc/zoneinfo was unreadable) or cached + free. Missing
/// lines count 0; usage is 0 when the total is 0. Swap fields are left 0. Pure.
r::MemoryData BuildMemoryData(const MeminfoValues& m, std::optional<uint64_t> lowBytes);

/// Sets the four swap fields from total and free swap (used never below 0). Pure.
void SetSwap(r::MemoryData& d, uint64_t total, uint64_t free);

/// Memory from the shared /proc/meminfo (and /proc/zoneinfo under `host` on kernels without
/// MemAvailable), swap from sysinfo(2) on the real host or SwapTotal/SwapFree of the
/// meminfo under a fixture root. A failed step leaves its own fields 0. Never fails or
/// throws; thread-safe.
r::MemoryData CollectMemory(const base::Context& ctx, const base::HostFs& host,
                            const SharedReadings& shared);

/// Swap size and free swap in bytes.
struct SwapFigures {
  uint64_t Total = 0;
  uint64_t Free = 0;
};

/// Swap from sysinfo(2) (× the reported memory unit). Real host only; nullopt on failure.
std::optional<SwapFigures> SysinfoSwap();

}  // namespace tarnwick::collector
