// The API views: each takes the current snapshot reference (never waiting for a
// collection), builds the caller's own record from it and the history store, and masks
// that record in demonstration mode.
#include "api/views.hpp"

#include <algorithm>

#include "api/masking.hpp"
#include "base/version.hpp"

namespace tarnwick::api {

using collector::Collector;
using collector::Snapshot;
using collector::SnapshotState;

namespace {

constexpr size_t kDashboardTop = 5;
constexpr int64_t kDashboardRecent = 30;

// A null list stays null rather than becoming empty; otherwise the first min(n, size) entries are
// copied, so a list of 8 with n = 5 gives its first five and a list of 3 gives all three.
template <class T>
r::List<T> firstN(const r::List<T>& list, size_t n) {
  if (!list) return std::nullopt;
  const auto end = list->begin() + static_cast<std::ptrdiff_t>(std::min(n, list->size()));
  return std::vector<T>(list->begin(), end);
}

// Only ports that are enabled and whose status is exactly "closed" count; a closed but disabled
// port adds nothing, and a null list gives 0.
int32_t countPortsWithIssues(const r::List<r::PortInfo>& ports) {
  if (!ports) return 0;
  return static_cast<int32_t>(std::count_if(ports->begin(), ports->end(), [](const auto& p) {
    return p.Enabled && p.Status == "closed";
  }));
}

// Ready means a general collection has been installed; a snapshot holding only ping or
// port results does not count.
const Snapshot* readySnapshot(const SnapshotState& st) {
  // Ready with no Current still gives null, so callers test one pointer only.
  return st.Ready && st.Current ? st.Current.get() : nullptr;
}

// Read from the configuration on each call rather than cached, so each view sees the mode current
// at that moment.
bool masked(const Collector& col) { return col.Configuration().Demonstration; }

}  // namespace

std::string OSText(const r::SystemData& sys) {
  if (!sys.OS.empty() && !sys.OSVersion.empty()) return sys.OS + " " + sys.OSVersion;
  if (!sys.OS.empty()) return sys.OS;
  return sys.OSVersion;
}

r::StatusData StatusView(const Collector& col) {
  // `st` holds the shared reference to the snapshot, so it must outlive `s`, which is a raw
  // pointer into it; the same holds in each view below.
  const auto st = col.GetSnapshot();
  const Snapshot* s = readySnapshot(st);
  r::StatusData out;
  // Before readiness only the name, status and time are filled, and the time is now, since no
  // collection has one yet.
  if (s == nullptr) {
    out.ServerName = col.Configuration().ServerName;
    out.Status = "collecting";
    out.LastUpdated = r::Now();
    return out;
  }
  out.ServerName = s->ServerName;
  out.Hostname = s->System.Hostname;
  out.Status = "online";
  out.UptimeSeconds = s->System.UptimeSeconds;
  out.OS = OSText(s->System);
  out.Kernel = s->System.Kernel;
  out.Architecture = s->System.Architecture;
  // The version comes from the build, not from the snapshot.
  out.AgentVersion = std::string(base::Version());
  out.CPUPercent = s->CPU.UsagePercent;
  out.MemoryUsagePercent = s->Memory.UsagePercent;
  out.DiskUsagePercent = s->PrimaryDisk.UsagePercent;
  out.LoadAverage = s->CPU.LoadAverage;
  out.InternetStatus = s->Ping.InternetStatus;
  out.LastUpdated = s->Updated;
  if (masked(col)) return MaskStatus(std::move(out));
  return out;
}

r::CPUData CPUView(const Collector& col) {
  const auto st = col.GetSnapshot();
  const Snapshot* s = readySnapshot(st);
  if (s == nullptr) return {};
  r::CPUData out = s->CPU;
  // Interval and samples come from the history store, not the snapshot.
  out.History.IntervalSeconds = static_cast<int32_t>(col.History().IntervalSeconds());
  out.History.Samples = col.History().CPUHistory();
  if (masked(col)) return MaskCPU(std::move(out));
  return out;
}

r::MemoryData MemoryView(const Collector& col) {
  const auto st = col.GetSnapshot();
  const Snapshot* s = readySnapshot(st);
  if (s == nullptr) return {};
  r::MemoryData out = s->Memory;
  out.History.IntervalSeconds = static_cast<int32_t>(col.History().IntervalSeconds());
  out.History.Samples = col.History().MemoryHistory();
  return out;
}

r::DashboardData DashboardView(const Collector& col) {
  const auto st = col.GetSnapshot();
  const Snapshot* s = readySnapshot(st);
  if (s == nullptr) return {};

  r::DashboardData d;
  // The dashboard always carries a list: a null recent history becomes an empty one.
  d.RecentHistory = col.History().GetRecentGeneral(kDashboardRecent);
  if (!d.RecentHistory) d.RecentHistory.emplace();
  d.TopCPU = firstN(s->Top.TopCPU, kDashboardTop);
  d.TopMemory = firstN(s->Top.TopMemory, kDashboardTop);
  d.PortsWithIssues = countPortsWithIssues(s->Ports.Ports);
  d.AlertsCount = s->Alerts.Total;

  // Only a subset of the status fields is copied; OS, kernel, architecture and version are left at
  // their defaults.
  d.Status.ServerName = s->ServerName;
  d.Status.Hostname = s->System.Hostname;
  d.Status.Status = "online";
  d.Status.UptimeSeconds = s->System.UptimeSeconds;
  d.Status.InternetStatus = s->Ping.InternetStatus;
  d.Status.LastUpdated = s->Updated;
  d.CPU.UsagePercent = s->CPU.UsagePercent;
  d.CPU.Cores = s->CPU.Cores;
  d.CPU.LoadAverage = s->CPU.LoadAverage;
  d.Memory.UsagePercent = s->Memory.UsagePercent;
  d.Memory.TotalBytes = s->Memory.TotalBytes;
  d.Memory.UsedBytes = s->Memory.UsedBytes;
  d.Disk = s->PrimaryDisk;

  if (masked(col)) return MaskDashboard(std::move(d));
  return d;
}

r::HistoryData GeneralHistoryView(const Collector& col) {
  // History views skip the readiness check and answer from the store even before the first general
  // collection.
  auto h = col.History().GeneralHistoryData();
  if (masked(col)) return MaskHistoryData(std::move(h));
  return h;
}

r::ProcessHistoryData ProcessHistoryView(const Collector& col) {
  auto h = col.History().ProcessHistoryData();
  if (masked(col)) return MaskProcessHistoryData(std::move(h));
  return h;
}

std::shared_ptr<const Snapshot> ServedSnapshot(const Collector& col) {
  auto st = col.GetSnapshot();
  if (readySnapshot(st) == nullptr) return nullptr;
  // Unmasked, the shared snapshot itself is returned; masked, a private copy is changed so the
  // shared one stays untouched for other callers.
  if (!masked(col)) return std::move(st.Current);
  auto copy = std::make_shared<Snapshot>(*st.Current);
  MaskSnapshot(*copy);
  return copy;
}

}  // namespace tarnwick::api
