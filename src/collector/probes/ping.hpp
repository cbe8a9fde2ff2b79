#pragma once

// The ping probe and its output parser.

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/host_fs.hpp"
#include "config/config.hpp"
#include "records/records.hpp"

namespace tarnwick::collector {

namespace r = tarnwick::records;

/// What one echo through `ping` gave.
struct PingOutcome {
  bool Answered = false;
  double LatencyMs = 0;            ///< round trip in milliseconds, unrounded; 0 when unknown
  double PacketLossPercent = 100;  ///< 0 when answered, 100 when not
};

/// Reads the output of a `ping` run that exited with status 0: a "100% packet loss" report
/// means no answer, else the first "time=… ms" (or "time<… ms") gives the latency, else a
/// "bytes from" line means an answer of unknown latency. Pure; never throws.
PingOutcome ParsePingOutput(std::string_view output);

/// Sends one echo to `host` with `ping -c 1 -W 2 host`, bounded by 5 seconds and by `ctx`.
/// Not answered when ping is missing, fails, is killed at the deadline, or when `host`
/// begins with "-" (ping would read it as an option, so it is never run). Never throws.
/// `program` is the ping executable to run, "ping" to look it up on PATH.
PingOutcome RunPing(const base::Context& ctx, const std::string& host,
                    std::string_view program = "ping");

/// One echo per enabled target through `ping` (looked up on PATH once per call), and the
/// internet status.
r::PingData CollectPing(const base::Context& ctx, const std::vector<config::PingTarget>& targets);

}  // namespace tarnwick::collector
