#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collector/probes.hpp"

namespace tarnwick::collector {

/// One unit line of the systemctl listing.
struct ServiceLine {
  std::string Name;     ///< field 1
  std::string Status;   ///< field 3, as printed
  bool Active = false;  ///< field 3 equals "active" ignoring case

  bool operator==(const ServiceLine&) const = default;
};

/// Parses the output of "systemctl list-units --type=service --all --no-pager --no-legend":
/// lines with fewer than 4 fields are skipped; a line longer than 64 KiB ends the parse,
/// keeping the lines before it. Pure.
std::vector<ServiceLine> ParseServiceList(std::string_view text);

/// True when the trimmed is-enabled output is exactly "enabled" or "static".
bool ServiceEnabledFromOutput(std::string_view output);

/// The unit's Description property, trimmed; an error when systemctl fails or exits
/// non-zero (including the context's deadline).
base::Result<std::string> ServiceDescription(const base::Context& ctx, const std::string& unit);
/// Whether the unit starts by itself; an error when systemctl fails or exits non-zero
/// (which is how a disabled or masked unit answers).
base::Result<bool> ServiceEnabled(const base::Context& ctx, const std::string& unit);

/// systemd service units from systemctl; absent list and no error without systemctl,
/// absent list and the error when the listing fails. Runs 1 + 2 × units children, one
/// after another, under `ctx`; once it ends the remaining commands fail at once.
base::Result<r::List<r::ServiceInfo>> CollectServices(const base::Context& ctx);

}  // namespace tarnwick::collector
