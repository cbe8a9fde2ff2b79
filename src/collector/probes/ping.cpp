#include "collector/probes/ping.hpp"

#include <chrono>
#include <regex>

#include "base/round.hpp"
#include "base/runner.hpp"
#include "base/strings.hpp"
#include "response/timestamp.hpp"

namespace tarnwick::collector {

namespace {

constexpr auto kPingDeadline = std::chrono::seconds(5);

PingOutcome notAnswered() { return PingOutcome{false, 0, 100}; }

const std::regex& latencyPattern() {
  // Built once: compiling a std::regex costs far more than matching one short output.
  static const std::regex pattern(R"(time[=<]([\d.]+)\s*ms)", std::regex::ECMAScript);
  return pattern;
}

}  // namespace

PingOutcome parsePingOutput(std::string_view output) {
  if (output.find("100% packet loss") != std::string_view::npos ||
      output.find("100.0% packet loss") != std::string_view::npos) {
    return notAnswered();
  }
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_search(output.begin(), output.end(), m, latencyPattern())) {
    std::string_view captured(m[1].first, m[1].second);
    if (auto ms = base::ParseDouble(captured)) return PingOutcome{true, *ms, 0};
  }
  if (base::ToLower(output).find("bytes from") != std::string::npos) {
    return PingOutcome{true, 0, 0};
  }
  return notAnswered();
}

PingOutcome runPing(const base::Context& ctx, const std::string& host) {
  // ping takes a leading dash as an option (-f floods, -i changes the pace), so such a
  // target text is refused rather than handed over.
  if (!host.empty() && host.front() == '-') return notAnswered();
  auto ctx5 = ctx.WithTimeout(kPingDeadline);
  auto run = base::RunChild(ctx5, "ping", {"-c", "1", "-W", "2", host}, base::ChildOutput::kMerged);
  if (!run.ok() || !run->Success()) return notAnswered();
  return parsePingOutput(run->output);
}

r::PingData CollectPing(const base::Context& ctx, const std::vector<config::PingTarget>& targets) {
  const std::string checked = r::NowRFC3339();
  r::PingData data;
  data.Targets.emplace();
  int enabled = 0;
  int answered = 0;
  for (const auto& t : targets) {
    if (!t.Enabled) continue;
    ++enabled;
    PingOutcome o = runPing(ctx, t.Host);
    r::PingTargetResult res;
    res.Name = t.Name;
    res.Host = t.Host;
    res.LastChecked = checked;
    if (o.Answered) {
      ++answered;
      res.Status = "online";
      res.LatencyMs = base::Round2(o.LatencyMs);
      res.PacketLossPercent = base::Round2(o.PacketLossPercent);
    } else {
      res.Status = "offline";
      res.LatencyMs = 0;
      res.PacketLossPercent = 100;
    }
    data.Targets->push_back(std::move(res));
  }
  if (enabled == 0) {
    data.InternetStatus = "unknown";
  } else if (answered == enabled) {
    data.InternetStatus = "online";
  } else if (answered > 0) {
    data.InternetStatus = "degraded";
  } else {
    data.InternetStatus = "offline";
  }
  return data;
}

}  // namespace tarnwick::collector
