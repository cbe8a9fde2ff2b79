// Reachability by running ping and reading its output.
#include "collector/probes/ping.hpp"

#include <chrono>
#include <optional>

#include "base/round.hpp"
#include "base/runner.hpp"
#include "base/strings.hpp"
#include "records/timestamp.hpp"

namespace tarnwick::collector {

namespace {

constexpr auto kPingDeadline = std::chrono::seconds(5);

PingOutcome notAnswered() { return PingOutcome{false, 0, 100}; }

// The white space of the latency pattern: blank, tab, line feed, form feed, carriage return.
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool isDigitOrDot(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// The first match of time[=<]([0-9.]+)\s*ms, returning the captured run. The three parts
// after "time=" use disjoint characters, so taking each run whole is the only way a match
// can go at a given start, and no backtracking is needed.
std::optional<std::string_view> findLatencyText(std::string_view out) {
  for (size_t at = out.find("time"); at != std::string_view::npos; at = out.find("time", at + 1)) {
    size_t i = at + 4;
    if (i >= out.size() || (out[i] != '=' && out[i] != '<')) continue;
    const size_t start = ++i;
    while (i < out.size() && isDigitOrDot(out[i])) ++i;
    if (i == start) continue;
    const size_t end = i;
    while (i < out.size() && isPatternSpace(out[i])) ++i;
    if (out.substr(i, 2) == "ms") return out.substr(start, end - start);
  }
  return std::nullopt;
}

}  // namespace

PingOutcome ParsePingOutput(std::string_view output) {
  if (output.find("100% packet loss") != std::string_view::npos ||
      output.find("100.0% packet loss") != std::string_view::npos) {
    return notAnswered();
  }
  if (auto captured = findLatencyText(output)) {
    if (auto ms = base::ParseDouble(*captured)) return PingOutcome{true, *ms, 0};
  }
  if (base::ToLower(output).find("bytes from") != std::string::npos) {
    return PingOutcome{true, 0, 0};
  }
  return notAnswered();
}

PingOutcome RunPing(const base::Context& ctx, const std::string& host, std::string_view program) {
  // ping takes a leading dash as an option (-f floods, -i changes the pace), so such a
  // target text is refused rather than handed over.
  if (!host.empty() && host.front() == '-') return notAnswered();
  auto ctx5 = ctx.WithTimeout(kPingDeadline);
  auto run =
      base::RunChild(ctx5, program, {"-c", "1", "-W", "2", host}, base::ChildOutput::kMerged);
  if (!run.ok() || !run->Success()) return notAnswered();
  return ParsePingOutput(run->output);
}

r::PingData CollectPing(const base::Context& ctx, const std::vector<config::PingTarget>& targets) {
  const r::Instant checked = r::Now();
  r::PingData data;
  data.Targets.emplace();
  int enabled = 0;
  int answered = 0;
  // Looked up once for all targets; when it is missing every target is offline.
  const std::string program = base::LookPath("ping").value_or("ping");
  for (const auto& t : targets) {
    if (!t.Enabled) continue;
    ++enabled;
    PingOutcome o = RunPing(ctx, t.Host, program);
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
