#pragma once

// The Prometheus exposition of the current snapshot and of the agent's own figures, built
// as prometheus-cpp metric families and written by its text serializer.

#include <prometheus/metric_family.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/snapshot.hpp"

namespace tarnwick::api {

/// The Content-Type of the text exposition format.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

/// Requests answered for one route, counted by status class: ByClass[0] holds the 1xx
/// answers, ByClass[4] the 5xx ones.
struct RouteRequests {
  std::string Route;
  std::array<uint64_t, 5> ByClass{};
};

/// One schedule of the collector: collections ended and the duration of the last one.
struct ScheduleFigures {
  std::string Name;
  uint64_t Runs = 0;
  double LastDurationSeconds = 0;
};

/// The agent's own process, as the usual process_* series report it.
struct ProcessFigures {
  double CPUSeconds = 0;        ///< user plus system time
  uint64_t ResidentBytes = 0;   ///< resident set size
  uint64_t OpenFds = 0;         ///< open descriptors
  uint64_t MaxFds = 0;          ///< soft descriptor limit; 0 when unlimited or unknown
  double StartTimeSeconds = 0;  ///< Unix seconds
};

/// Push deliveries of one notification channel since start.
struct ChannelFigures {
  std::string Name;
  uint64_t Sent = 0;     ///< messages a receiver accepted
  uint64_t Failed = 0;   ///< attempts that failed (each retry counts)
  uint64_t Dropped = 0;  ///< messages given up after their retries, or at stop
};

/// Everything the exposition reports about the agent itself.
struct AgentFigures {
  std::string Version;
  std::vector<ScheduleFigures> Schedules;
  /// Unix seconds of the last general collection that installed its snapshot.
  std::optional<double> LastGeneralSuccessSeconds;
  std::vector<RouteRequests> Requests;
  uint64_t OpenConnections = 0;
  ProcessFigures Process;
  /// One entry per configured channel; empty when none.
  std::vector<ChannelFigures> Notifications;
};

/// The metric families for `snap` and `agent`, every name prefixed "tarnwick_" (but the
/// process_* ones), in base units, with bounded labels only (no per-process series). A
/// null `snap` (nothing collected yet) gives the agent's own families alone. Families
/// without a sample are left out; a label set seen twice in one family keeps its first
/// sample, and active alerts are counted per type and severity. Label values are valid
/// UTF-8 (invalid bytes become U+FFFD). Pure; any thread.
std::vector<prometheus::MetricFamily> BuildMetricFamilies(const collector::Snapshot* snap,
                                                          const AgentFigures& agent);

/// The text exposition format (version 0.0.4) of `families`, by prometheus-cpp.
std::string SerializeMetrics(const std::vector<prometheus::MetricFamily>& families);

/// The running process's figures from getrusage, getrlimit and /proc/self; zero where a
/// figure cannot be read. Any thread.
ProcessFigures ReadProcessFigures();

}  // namespace tarnwick::api
