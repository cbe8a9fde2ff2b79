// The Prometheus exposition: metric families from a snapshot and the agent's own figures.
#include "api/metrics.hpp"

#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "base/host_fs.hpp"
#include "base/own_process.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace tarnwick::api {

namespace {

namespace r = tarnwick::records;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// Taken while static objects are built, before main: the process start to within a few
// milliseconds, without reading /proc/self/stat and the boot time.
const double kProcessStart =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

// Prometheus refuses label values that are not UTF-8; names from the host (mount points,
// unit names) are bytes.
std::string utf8(std::string_view s) {
  std::string out;
  // Valid input is copied byte for byte, so the input size is the usual final size. Each bad byte
  // adds two bytes.
  out.reserve(s.size());
  while (!s.empty()) {
    // DecodeUtf8 reports the length of one valid sequence at the front, or 0 when the front byte
    // does not start one.
    auto [cp, len] = base::DecodeUtf8(s);
    if (len == 0) {
      // An invalid byte becomes the three-byte encoding of U+FFFD and is skipped alone, so
      // decoding resumes at the very next byte. For example, byte 0xFF between "a" and "b" gives
      // "a", U+FFFD, "b".
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
      continue;
    }
    out.append(s.substr(0, len));
    s.remove_prefix(len);
  }
  return out;
}

// One family under construction: samples in order, each label set once.
class Family {
 public:
  Family(std::string_view name, std::string_view help, MetricType type) {
    f_.name = std::string(name);
    f_.help = std::string(help);
    f_.type = type;
  }

  // Label values are converted to UTF-8 before the duplicate check. Two byte strings that differ
  // only in invalid bytes therefore count as the same label set.
  void Add(double value,
           std::initializer_list<std::pair<std::string_view, std::string_view>> labels = {}) {
    Labels ls;
    ls.reserve(labels.size());
    for (const auto& [k, v] : labels) ls.push_back({std::string(k), utf8(v)});
    // Only labelled samples are checked for duplicates. A repeated label set keeps its first value
    // and drops later ones, e.g. two disks with the same device, mount and type. An unlabelled
    // sample is always appended.
    if (!ls.empty() && !seen_.insert(ls).second) return;
    ClientMetric m;
    m.label = std::move(ls);
    // The value goes into the counter or the gauge part of ClientMetric by the family's type,
    // fixed at construction.
    if (f_.type == MetricType::Counter) {
      m.counter.value = value;
    } else {
      m.gauge.value = value;
    }
    f_.metric.push_back(std::move(m));
  }

  void MoveInto(std::vector<MetricFamily>& out) {
    // A family with no samples is left out entirely, so, for example, the inode families vanish
    // when no file system reports inodes.
    if (!f_.metric.empty()) out.push_back(std::move(f_));
  }

 private:
  MetricFamily f_;
  // Label sets already added, in their converted UTF-8 form.
  std::set<Labels> seen_;
};

// Collects families in the order they are first asked for.
class Families {
 public:
  // Each call appends a new family; names are not looked up, so asking for one name twice would
  // make two families.
  Family& Gauge(std::string_view name, std::string_view help) {
    return add(name, help, MetricType::Gauge);
  }
  Family& Counter(std::string_view name, std::string_view help) {
    return add(name, help, MetricType::Counter);
  }
  /// One unlabelled gauge sample in a family of its own.
  void GaugeValue(std::string_view name, std::string_view help, double value) {
    Gauge(name, help).Add(value);
  }

  // Moves families out in the order they were requested, skipping empty ones. Afterwards the
  // Families object holds only moved-from entries.
  std::vector<MetricFamily> Take() {
    std::vector<MetricFamily> out;
    out.reserve(list_.size());
    for (auto& f : list_) f.MoveInto(out);
    return out;
  }

 private:
  Family& add(std::string_view name, std::string_view help, MetricType type) {
    return list_.emplace_back(name, help, type);
  }
  std::deque<Family> list_;  // a deque: callers keep references while adding
};

// Percent to the 0-1 ratio: 42.5 becomes 0.425.
double ratio(double percent) { return percent / 100.0; }
// Milliseconds to seconds: 1500 becomes 1.5.
double fromMs(double ms) { return ms / 1000.0; }
double num(uint64_t v) { return static_cast<double>(v); }

template <class T>
const std::vector<T>& items(const r::List<T>& list) {
  // One empty vector per element type, shared by every call and alive for the whole program. An
  // absent list therefore reads as empty, and the returned reference never dangles.
  static const std::vector<T> empty;
  return list ? *list : empty;
}

void addCPU(Families& fs, const collector::Snapshot& s) {
  fs.GaugeValue("tarnwick_cpu_usage_ratio", "Share of CPU time spent busy over all CPUs (0-1).",
                ratio(s.CPU.UsagePercent));
  auto& core =
      fs.Gauge("tarnwick_cpu_core_usage_ratio", "Share of time each logical CPU spent busy (0-1).");
  for (const auto& c : items(s.CPU.PerCoreUsage)) {
    // Core numbers become the core label, so each logical CPU is its own series.
    core.Add(ratio(c.UsagePercent), {{"core", std::to_string(c.Core)}});
  }
  fs.GaugeValue("tarnwick_load1", "1-minute load average.", s.CPU.LoadAverage.OneMinute);
  fs.GaugeValue("tarnwick_load5", "5-minute load average.", s.CPU.LoadAverage.FiveMinutes);
  fs.GaugeValue("tarnwick_load15", "15-minute load average.", s.CPU.LoadAverage.FifteenMinutes);
  // Without a temperature reading no family is created, rather than a gauge reading zero.
  if (s.CPU.TemperatureCelsius) {
    fs.GaugeValue("tarnwick_temperature_celsius", "Temperature of the hottest thermal zone.",
                  *s.CPU.TemperatureCelsius);
  }
}

void addMemory(Families& fs, const r::MemoryData& m) {
  fs.GaugeValue("tarnwick_memory_total_bytes", "Physical memory.", num(m.TotalBytes));
  fs.GaugeValue("tarnwick_memory_used_bytes", "Physical memory in use.", num(m.UsedBytes));
  fs.GaugeValue("tarnwick_memory_free_bytes", "Free physical memory.", num(m.FreeBytes));
  fs.GaugeValue("tarnwick_memory_available_bytes", "Memory available to new work.",
                num(m.AvailableBytes));
  fs.GaugeValue("tarnwick_memory_cached_bytes", "Page cache.", num(m.CachedBytes));
  fs.GaugeValue("tarnwick_swap_total_bytes", "Swap space.", num(m.SwapTotalBytes));
  fs.GaugeValue("tarnwick_swap_used_bytes", "Swap space in use.", num(m.SwapUsedBytes));
  fs.GaugeValue("tarnwick_swap_free_bytes", "Free swap space.", num(m.SwapFreeBytes));
}

void addFilesystems(Families& fs, const r::List<r::DiskInfo>& disks) {
  auto& size = fs.Gauge("tarnwick_filesystem_size_bytes", "File system size.");
  auto& used = fs.Gauge("tarnwick_filesystem_used_bytes", "File system space in use.");
  auto& free = fs.Gauge("tarnwick_filesystem_free_bytes", "Free file system space.");
  auto& inodes = fs.Gauge("tarnwick_filesystem_inodes", "Inodes of the file system.");
  auto& inodesUsed = fs.Gauge("tarnwick_filesystem_inodes_used", "Inodes in use.");
  auto& inodesFree = fs.Gauge("tarnwick_filesystem_inodes_free", "Free inodes.");
  for (const auto& d : items(disks)) {
    // The three label values view the disk's own strings and are shared by all six families, so
    // one file system's series carry identical labels across them.
    const std::initializer_list<std::pair<std::string_view, std::string_view>> labels = {
        {"device", d.Device}, {"mountpoint", d.MountPoint}, {"fstype", d.Filesystem}};
    size.Add(num(d.TotalBytes), labels);
    used.Add(num(d.UsedBytes), labels);
    free.Add(num(d.FreeBytes), labels);
    // File systems without inodes (btrfs, vfat) report none rather than zero of them.
    if (d.InodesTotal > 0) {
      inodes.Add(num(d.InodesTotal), labels);
      inodesUsed.Add(num(d.InodesUsed), labels);
      inodesFree.Add(num(d.InodesFree), labels);
    }
  }
}

void addDiskIO(Families& fs, const r::List<r::DiskIOInfo>& io) {
  auto& rb = fs.Counter("tarnwick_disk_read_bytes_total", "Bytes read from the block device.");
  auto& wb = fs.Counter("tarnwick_disk_written_bytes_total", "Bytes written to the block device.");
  auto& rc = fs.Counter("tarnwick_disk_reads_completed_total", "Reads completed.");
  auto& wc = fs.Counter("tarnwick_disk_writes_completed_total", "Writes completed.");
  auto& rt = fs.Counter("tarnwick_disk_read_time_seconds_total", "Time spent reading.");
  auto& wt = fs.Counter("tarnwick_disk_write_time_seconds_total", "Time spent writing.");
  for (const auto& d : items(io)) {
    const std::initializer_list<std::pair<std::string_view, std::string_view>> labels = {
        {"device", d.Device}};
    rb.Add(num(d.ReadBytes), labels);
    wb.Add(num(d.WriteBytes), labels);
    rc.Add(num(d.ReadCount), labels);
    wc.Add(num(d.WriteCount), labels);
    // Read and write times arrive in milliseconds and are exported as seconds: 2500 ms becomes
    // 2.5.
    rt.Add(fromMs(num(d.ReadTimeMs)), labels);
    wt.Add(fromMs(num(d.WriteTimeMs)), labels);
  }
}

void addNetwork(Families& fs, const r::NetworkData& net) {
  auto& rxb = fs.Counter("tarnwick_network_receive_bytes_total", "Bytes received.");
  auto& txb = fs.Counter("tarnwick_network_transmit_bytes_total", "Bytes sent.");
  auto& rxp = fs.Counter("tarnwick_network_receive_packets_total", "Packets received.");
  auto& txp = fs.Counter("tarnwick_network_transmit_packets_total", "Packets sent.");
  auto& rxe = fs.Counter("tarnwick_network_receive_errors_total", "Receive errors.");
  auto& txe = fs.Counter("tarnwick_network_transmit_errors_total", "Send errors.");
  auto& rxd = fs.Counter("tarnwick_network_receive_drops_total", "Received packets dropped.");
  auto& txd = fs.Counter("tarnwick_network_transmit_drops_total", "Outgoing packets dropped.");
  auto& up = fs.Gauge("tarnwick_network_up", "1 when the interface is up.");
  for (const auto& i : items(net.Interfaces)) {
    const std::initializer_list<std::pair<std::string_view, std::string_view>> labels = {
        {"interface", i.Name}};
    rxb.Add(num(i.RxBytes), labels);
    txb.Add(num(i.TxBytes), labels);
    rxp.Add(num(i.RxPackets), labels);
    txp.Add(num(i.TxPackets), labels);
    rxe.Add(num(i.RxErrors), labels);
    txe.Add(num(i.TxErrors), labels);
    rxd.Add(num(i.RxDropped), labels);
    txd.Add(num(i.TxDropped), labels);
    // Up is written as 1 or 0 for every interface, so a down interface still has a series.
    up.Add(i.IsUp ? 1 : 0, labels);
  }
}

void addSockets(Families& fs, const r::List<r::ConnectionInfo>& conns) {
  // Protocols and states are small fixed sets, so the counts stay a handful of series.
  std::map<std::pair<std::string, std::string>, uint64_t> counts;
  // Sockets are counted per protocol and state: three TCP sockets in one state give one sample of
  // 3. The map keeps keys sorted, so samples come out ordered by protocol, then by state.
  for (const auto& c : items(conns)) ++counts[{c.Protocol, c.State}];
  auto& f = fs.Gauge("tarnwick_sockets", "Sockets by protocol and state.");
  for (const auto& [key, n] : counts) {
    f.Add(num(n), {{"protocol", key.first}, {"state", key.second}});
  }
}

void addServices(Families& fs, const r::List<r::ServiceInfo>& services) {
  auto& active = fs.Gauge("tarnwick_service_active", "1 when the service unit is active.");
  auto& enabled = fs.Gauge("tarnwick_service_enabled", "1 when the service unit is enabled.");
  for (const auto& s : items(services)) {
    // Each unit gives one sample in each of the two families, labelled by its name. A second unit
    // with the same name is dropped by Family::Add.
    active.Add(s.Active ? 1 : 0, {{"name", s.Name}});
    enabled.Add(s.Enabled ? 1 : 0, {{"name", s.Name}});
  }
}

void addReachability(Families& fs, const collector::Snapshot& s) {
  auto& up = fs.Gauge("tarnwick_ping_up", "1 when the ping target answered.");
  auto& latency = fs.Gauge("tarnwick_ping_latency_seconds",
                           "Round-trip time to the ping target; only while it answers.");
  auto& loss = fs.Gauge("tarnwick_ping_packet_loss_ratio", "Share of ping packets lost (0-1).");
  for (const auto& t : items(s.Ping.Targets)) {
    const std::initializer_list<std::pair<std::string_view, std::string_view>> labels = {
        {"name", t.Name}, {"host", t.Host}};
    // Only the exact status text "online" counts as up; any other text gives 0.
    const bool online = t.Status == "online";
    up.Add(online ? 1 : 0, labels);
    // Latency is left out while the target does not answer, rather than being exported as zero.
    if (online) latency.Add(fromMs(t.LatencyMs), labels);
    // Loss is always written, so a silent target still reports its loss: 100 percent becomes 1.
    loss.Add(ratio(t.PacketLossPercent), labels);
  }

  auto& resolved = fs.Gauge("tarnwick_dns_resolved", "1 when the DNS test resolved its name.");
  auto& took = fs.Gauge("tarnwick_dns_response_seconds", "Time the DNS test took.");
  for (const auto& t : items(s.DNS.Tests)) {
    const std::initializer_list<std::pair<std::string_view, std::string_view>> labels = {
        {"server", t.Server}, {"domain", t.Domain}};
    resolved.Add(t.Resolved ? 1 : 0, labels);
    // The response time is written whether or not the name resolved.
    took.Add(fromMs(t.ResponseTimeMs), labels);
  }

  auto& open = fs.Gauge("tarnwick_port_open", "1 when something listens on the monitored port.");
  for (const auto& p : items(s.Ports.Ports)) {
    // Ports that are not enabled give no series at all.
    if (!p.Enabled) continue;
    open.Add(p.Status == "open" ? 1 : 0,
             {{"name", p.Name}, {"port", std::to_string(p.Port)}, {"protocol", p.Protocol}});
  }
}

void addAlerts(Families& fs, const r::List<r::Alert>& alerts) {
  // Several alerts can share a type (one per full disk or closed port): count them.
  std::map<std::pair<std::string, std::string>, uint64_t> counts;
  // Alerts sharing a type and a level collapse into one sample with their count, e.g. two alike
  // alerts give 2. The level is exported under the severity label.
  for (const auto& a : items(alerts)) ++counts[{a.Type, a.Level}];
  auto& f = fs.Gauge("tarnwick_alert_active", "Active alerts by type and severity.");
  for (const auto& [key, n] : counts) {
    f.Add(num(n), {{"type", key.first}, {"severity", key.second}});
  }
}

void addSnapshot(Families& fs, const collector::Snapshot& s) {
  // Families appear in the output in the order of these calls.
  addCPU(fs, s);
  addMemory(fs, s.Memory);
  addFilesystems(fs, s.Disks.Disks);
  addDiskIO(fs, s.DiskIO.Disks);
  addNetwork(fs, s.Network);
  addSockets(fs, s.Connections.Connections);
  fs.GaugeValue("tarnwick_processes", "Processes on the host.", s.Processes.Total);
  addServices(fs, s.Services.Services);
  fs.GaugeValue("tarnwick_user_sessions", "Logged-in user sessions.",
                num(items(s.Users.Users).size()));
  addReachability(fs, s);
  addAlerts(fs, s.Alerts.Alerts);
  // An unknown boot time (no reading of it) has no gauge rather than a made-up instant.
  if (s.System.BootTime.IsSet()) {
    // floor drops the fraction of a second: an instant 12.7 s after the epoch exports 12.
    const auto boot =
        std::chrono::floor<std::chrono::seconds>(s.System.BootTime.Value().time_since_epoch());
    fs.GaugeValue("tarnwick_boot_time_seconds", "Time the host booted, in Unix seconds.",
                  static_cast<double>(boot.count()));
  }
}

void addAgent(Families& fs, const AgentFigures& a) {
  // An info-style gauge: the value is always 1, and the version travels in its label.
  fs.Gauge("tarnwick_build_info", "The agent's version; always 1.")
      .Add(1, {{"version", a.Version}});

  auto& runs = fs.Counter("tarnwick_collections_total", "Collections ended, by schedule.");
  auto& last = fs.Gauge("tarnwick_collection_duration_seconds",
                        "Duration of the last collection, by schedule.");
  for (const auto& s : a.Schedules) {
    runs.Add(num(s.Runs), {{"schedule", s.Name}});
    // A schedule that has not run yet has no last duration, so that sample is skipped while its
    // run counter still reads 0.
    if (s.Runs > 0) last.Add(s.LastDurationSeconds, {{"schedule", s.Name}});
  }
  // Absent until a general collection has installed a snapshot; until then the family is not
  // written.
  if (a.LastGeneralSuccessSeconds) {
    fs.Gauge("tarnwick_collection_last_success_timestamp_seconds",
             "Time the last general collection installed its snapshot, in Unix seconds.")
        .Add(*a.LastGeneralSuccessSeconds, {{"schedule", "general"}});
  }

  // Indexed like RouteRequests::ByClass, so index 1 is "2xx".
  static constexpr std::string_view kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  auto& requests = fs.Counter("tarnwick_http_requests_total",
                              "HTTP requests answered, by route and status class.");
  for (const auto& route : a.Requests) {
    for (size_t i = 0; i < route.ByClass.size(); ++i) {
      // Zero classes are skipped: ByClass {0,12,0,3,0} gives 12 under "2xx" and 3 under "4xx". A
      // route that answered nothing has no series.
      if (route.ByClass[i] == 0) continue;
      requests.Add(num(route.ByClass[i]), {{"route", route.Route}, {"code", kClasses[i]}});
    }
  }
  fs.GaugeValue("tarnwick_http_open_connections", "Open HTTP client connections.",
                num(a.OpenConnections));

  // With no channels the three notification families are not created at all. With channels, each
  // channel reports all three counts, zeros included.
  if (!a.Notifications.empty()) {
    auto& sent = fs.Counter("tarnwick_notifications_sent_total",
                            "Notifications a receiver accepted, by channel.");
    auto& failed = fs.Counter("tarnwick_notifications_failed_total",
                              "Notification attempts that failed, by channel.");
    auto& dropped = fs.Counter("tarnwick_notifications_dropped_total",
                               "Notifications given up after their retries, by channel.");
    for (const auto& c : a.Notifications) {
      sent.Add(num(c.Sent), {{"channel", c.Name}});
      failed.Add(num(c.Failed), {{"channel", c.Name}});
      dropped.Add(num(c.Dropped), {{"channel", c.Name}});
    }
  }

  // The process_* families use the conventional names without the agent prefix. All of them are
  // always written except process_max_fds.
  fs.Counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.")
      .Add(a.Process.CPUSeconds);
  fs.GaugeValue("process_resident_memory_bytes", "Resident memory size in bytes.",
                num(a.Process.ResidentBytes));
  fs.GaugeValue("process_open_fds", "Number of open file descriptors.", num(a.Process.OpenFds));
  // A value of 0 means unlimited or unknown, so the family is left out rather than reporting a
  // limit of 0.
  if (a.Process.MaxFds > 0) {
    fs.GaugeValue("process_max_fds", "Maximum number of open file descriptors.",
                  num(a.Process.MaxFds));
  }
  fs.GaugeValue("process_start_time_seconds",
                "Start time of the process since unix epoch in seconds.",
                a.Process.StartTimeSeconds);
}

}  // namespace

std::vector<MetricFamily> BuildMetricFamilies(const collector::Snapshot* snap,
                                              const AgentFigures& agent) {
  Families fs;
  // With no snapshot yet, only the agent's own families are built; otherwise the snapshot families
  // come first.
  if (snap != nullptr) addSnapshot(fs, *snap);
  addAgent(fs, agent);
  return fs.Take();
}

std::string SerializeMetrics(const std::vector<MetricFamily>& families) {
  std::ostringstream out;
  // The library writes each family in vector order, so the output keeps the build order.
  prometheus::TextSerializer{}.Serialize(out, families);
  // Calling str() on the moved stream hands over its buffer instead of copying it (C++20).
  return std::move(out).str();
}

ProcessFigures ReadProcessFigures() {
  ProcessFigures p;
  // The instant taken during static initialisation, not a value read from the kernel.
  p.StartTimeSeconds = kProcessStart;
  rusage ru{};
  // If getrusage fails, CPUSeconds stays 0.
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    auto secs = [](const timeval& tv) {
      // For example, 2 s and 500000 µs give 2.5.
      return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    p.CPUSeconds = secs(ru.ru_utime) + secs(ru.ru_stime);
  }
  // No value gives 0, which addAgent leaves out of the exposition.
  p.MaxFds = base::SoftDescriptorLimit().value_or(0);
  const base::HostFs self;
  // statm: size resident shared ... in pages.
  if (auto statm = self.ReadFile("/proc/self/statm"); statm.ok()) {
    auto f = base::Fields(statm.value());
    if (f.size() >= 2) {
      if (auto pages = base::ParseU64(f[1])) {
        // The second field counts resident pages: 3000 pages at a 4096-byte page size give
        // 12288000 bytes. A short or unparsable file leaves ResidentBytes at 0.
        p.ResidentBytes = *pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
      }
    }
  }
  // An unreadable count gives 0.
  p.OpenFds = base::OpenDescriptorCount().value_or(0);
  return p;
}

}  // namespace tarnwick::api
