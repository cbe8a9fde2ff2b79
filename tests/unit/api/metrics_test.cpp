// The Prometheus families built from a fixed snapshot: names, types, labels, values and
// unit conversions, without sockets.
#include "api/metrics.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "support/sample_host.hpp"

namespace tarnwick::api {
namespace {

namespace r = tarnwick::records;
using prometheus::MetricFamily;
using prometheus::MetricType;
using LabelMap = std::map<std::string, std::string>;

// Each figure is a distinct round number so every expected value in the table can be traced to one
// field; the snapshot also has a second disk with a non-UTF-8 mount and no inodes, a repeated ping
// target, and two identical alerts.
collector::Snapshot fixtureSnapshot() {
  testing::SampleHost h;
  h.system.BootTime = r::Time(std::chrono::seconds(1705305600));  // 2024-01-15T08:00:00Z
  // 12.5 percent must come out as the 0.125 ratio, and core 1's 15 as 0.15.
  h.cpu.UsagePercent = 12.5;
  h.cpu.PerCoreUsage = std::vector<r::CoreUsage>{{0, 10}, {1, 15}};
  h.cpu.LoadAverage = {0.5, 0.25, 0.125};
  h.temperature = 48.5;
  h.memory.TotalBytes = 8000;
  h.memory.UsedBytes = 3000;
  h.memory.FreeBytes = 1000;
  h.memory.AvailableBytes = 4500;
  h.memory.CachedBytes = 2500;
  h.memory.SwapTotalBytes = 2000;
  h.memory.SwapUsedBytes = 500;
  h.memory.SwapFreeBytes = 1500;

  r::DiskInfo root = testing::disk("/dev/sda1", "/", 0, 100, 40);
  root.FreeBytes = 60;
  root.InodesTotal = 10;
  root.InodesUsed = 3;
  root.InodesFree = 7;
  r::DiskInfo fat = root;
  fat.Device = "/dev/sdb1";
  // A lone byte 0xff is not valid UTF-8; the label must come out with the replacement bytes shown
  // in the fat label map, not the raw byte.
  fat.MountPoint = "/media/\xff";  // not UTF-8
  fat.Filesystem = "vfat";
  // Zero inode figures describe a file system without inodes, for which no inode series may
  // appear.
  fat.InodesTotal = fat.InodesUsed = fat.InodesFree = 0;
  h.disks = std::vector<r::DiskInfo>{root, fat};

  r::DiskIOInfo io;
  io.Device = "sda";
  io.ReadBytes = 4096;
  io.WriteBytes = 8192;
  io.ReadCount = 3;
  io.WriteCount = 5;
  // 1500 and 250 milliseconds must come out as 1.5 and 0.25 seconds.
  io.ReadTimeMs = 1500;
  io.WriteTimeMs = 250;
  h.diskIO = std::vector<r::DiskIOInfo>{io};

  r::NetworkInterface eth;
  eth.Name = "eth0";
  eth.RxBytes = 1000;
  eth.TxBytes = 500;
  eth.RxPackets = 10;
  eth.TxPackets = 5;
  eth.RxErrors = 1;
  eth.TxErrors = 2;
  eth.RxDropped = 3;
  eth.TxDropped = 4;
  eth.IsUp = true;
  h.network.Interfaces = std::vector<r::NetworkInterface>{eth};

  auto conn = [](const char* proto, const char* state) {
    r::ConnectionInfo c;
    c.Protocol = proto;
    c.State = state;
    return c;
  };
  // The two TCP LISTEN entries must merge into one tarnwick_sockets sample of 2; ESTABLISHED and
  // the UDP entry are counted apart.
  h.connections.Connections =
      std::vector<r::ConnectionInfo>{conn("tcp", "LISTEN"), conn("tcp", "ESTABLISHED"),
                                     conn("tcp", "LISTEN"), conn("udp", "NONE")};
  h.processes.Processes.Total = 123;

  r::ServiceInfo ssh;
  ssh.Name = "ssh.service";
  ssh.Active = true;
  ssh.Enabled = true;
  r::ServiceInfo cron;
  cron.Name = "cron.service";
  h.services = r::List<r::ServiceInfo>{{ssh, cron}};
  // Two default sessions give a session count of 2.
  h.users = std::vector<r::UserInfo>{{}, {}};

  // A latency of 1.5 ms becomes 0.0015 seconds; the offline target's loss of 100 becomes a ratio
  // of 1, and it gets no latency series.
  r::PingTargetResult up{"gateway", "127.0.0.1", "online", 1.5, 0, {}};
  r::PingTargetResult down{"far", "127.0.0.2", "offline", 0, 100, {}};
  r::PingTargetResult again = up;  // the same name and host configured twice
  // The duplicate's latency of 99 must never appear, since the first entry's figures win.
  again.LatencyMs = 99;
  h.ping.Targets = std::vector<r::PingTargetResult>{up, down, again};
  h.dns.Tests = std::vector<r::DNSTestResult>{{"127.0.0.1", "example.test", true, 2.5, {}}};

  // Enabled and open gives 1, enabled and closed gives 0, and the disabled port gets no series at
  // all.
  r::PortInfo ssh22{"ssh", 22, "tcp", true, "open", true, {}, {}};
  r::PortInfo web{"web", 8080, "tcp", true, "closed", false, {}, {}};
  r::PortInfo off{"off", 9, "udp", false, "disabled", false, {}, {}};
  h.ports = std::vector<r::PortInfo>{ssh22, web, off};

  collector::Snapshot s = h.Snapshot();
  // Alerts are set on the built snapshot; the two identical disk alerts must add up to one series
  // of value 2.
  r::Alert disk{"critical", "disk_usage_critical", "", {}, {}};
  r::Alert port{"critical", "port_closed", "", {}, {}};
  s.Alerts.Alerts = std::vector<r::Alert>{disk, disk, port};
  return s;
}

// ByClass holds counts from 1xx to 5xx, so the table expects 2xx at 7 and 5xx at 1, while the
// empty 3xx class gets no series; the ports schedule, never run, has a count of 0 but no duration.
AgentFigures fixtureAgent() {
  AgentFigures a;
  a.Version = "1.0.0";
  a.Schedules = {{"general", 4, 1.25}, {"ping", 1, 0.5}, {"ports", 0, 0}};
  a.LastGeneralSuccessSeconds = 1700000000;
  RouteRequests status;
  status.Route = "/v1/status";
  status.ByClass = {0, 7, 0, 2, 1};
  a.Requests = {status};
  a.OpenConnections = 3;
  // CPU seconds, resident bytes, open and maximum descriptors, and start time, in the order the
  // process_ rows of the table read them.
  a.Process = {2.5, 4096, 12, 1024, 1600000000};
  return a;
}

// The sample of `family` whose labels are exactly `labels`; null when absent.
const prometheus::ClientMetric* find(const std::vector<MetricFamily>& fams,
                                     const std::string& family, const LabelMap& labels,
                                     MetricType* type = nullptr) {
  // Labels are compared as maps, so their order in the sample does not matter; the type is written
  // for a family of that name even when no sample matches.
  for (const auto& f : fams) {
    if (f.name != family) continue;
    if (type != nullptr) *type = f.type;
    for (const auto& m : f.metric) {
      LabelMap got;
      for (const auto& l : m.label) got[l.name] = l.value;
      if (got == labels) return &m;
    }
  }
  return nullptr;
}

TEST(Metrics, FamiliesFromAFixtureSnapshot) {
  struct Case {
    std::string family;
    MetricType type;
    LabelMap labels;
    double value;
  };
  constexpr auto G = MetricType::Gauge;
  constexpr auto C = MetricType::Counter;
  const LabelMap root = {{"device", "/dev/sda1"}, {"mountpoint", "/"}, {"fstype", "ext4"}};
  const LabelMap fat = {
      {"device", "/dev/sdb1"}, {"mountpoint", "/media/\xEF\xBF\xBD"}, {"fstype", "vfat"}};
  const LabelMap sda = {{"device", "sda"}};
  const LabelMap eth = {{"interface", "eth0"}};
  const LabelMap gw = {{"name", "gateway"}, {"host", "127.0.0.1"}};
  const LabelMap far = {{"name", "far"}, {"host", "127.0.0.2"}};
  const Case cases[] = {
      {"tarnwick_build_info", G, {{"version", "1.0.0"}}, 1},
      {"tarnwick_cpu_usage_ratio", G, {}, 0.125},
      {"tarnwick_cpu_core_usage_ratio", G, {{"core", "1"}}, 0.15},
      {"tarnwick_load1", G, {}, 0.5},
      {"tarnwick_load5", G, {}, 0.25},
      {"tarnwick_load15", G, {}, 0.125},
      {"tarnwick_temperature_celsius", G, {}, 48.5},
      {"tarnwick_memory_total_bytes", G, {}, 8000},
      {"tarnwick_memory_used_bytes", G, {}, 3000},
      {"tarnwick_memory_free_bytes", G, {}, 1000},
      {"tarnwick_memory_available_bytes", G, {}, 4500},
      {"tarnwick_memory_cached_bytes", G, {}, 2500},
      {"tarnwick_swap_total_bytes", G, {}, 2000},
      {"tarnwick_swap_used_bytes", G, {}, 500},
      {"tarnwick_swap_free_bytes", G, {}, 1500},
      {"tarnwick_filesystem_size_bytes", G, root, 100},
      {"tarnwick_filesystem_used_bytes", G, root, 40},
      {"tarnwick_filesystem_free_bytes", G, root, 60},
      {"tarnwick_filesystem_inodes", G, root, 10},
      {"tarnwick_filesystem_inodes_used", G, root, 3},
      {"tarnwick_filesystem_inodes_free", G, root, 7},
      {"tarnwick_filesystem_size_bytes", G, fat, 100},
      {"tarnwick_disk_read_bytes_total", C, sda, 4096},
      {"tarnwick_disk_written_bytes_total", C, sda, 8192},
      {"tarnwick_disk_reads_completed_total", C, sda, 3},
      {"tarnwick_disk_writes_completed_total", C, sda, 5},
      {"tarnwick_disk_read_time_seconds_total", C, sda, 1.5},
      {"tarnwick_disk_write_time_seconds_total", C, sda, 0.25},
      {"tarnwick_network_receive_bytes_total", C, eth, 1000},
      {"tarnwick_network_transmit_bytes_total", C, eth, 500},
      {"tarnwick_network_receive_packets_total", C, eth, 10},
      {"tarnwick_network_transmit_packets_total", C, eth, 5},
      {"tarnwick_network_receive_errors_total", C, eth, 1},
      {"tarnwick_network_transmit_errors_total", C, eth, 2},
      {"tarnwick_network_receive_drops_total", C, eth, 3},
      {"tarnwick_network_transmit_drops_total", C, eth, 4},
      {"tarnwick_network_up", G, eth, 1},
      {"tarnwick_sockets", G, {{"protocol", "tcp"}, {"state", "LISTEN"}}, 2},
      {"tarnwick_sockets", G, {{"protocol", "udp"}, {"state", "NONE"}}, 1},
      {"tarnwick_processes", G, {}, 123},
      {"tarnwick_service_active", G, {{"name", "ssh.service"}}, 1},
      {"tarnwick_service_enabled", G, {{"name", "cron.service"}}, 0},
      {"tarnwick_user_sessions", G, {}, 2},
      {"tarnwick_ping_up", G, gw, 1},
      {"tarnwick_ping_latency_seconds", G, gw, 0.0015},
      {"tarnwick_ping_up", G, far, 0},
      {"tarnwick_ping_packet_loss_ratio", G, far, 1},
      {"tarnwick_dns_resolved", G, {{"server", "127.0.0.1"}, {"domain", "example.test"}}, 1},
      {"tarnwick_dns_response_seconds",
       G,
       {{"server", "127.0.0.1"}, {"domain", "example.test"}},
       0.0025},
      {"tarnwick_port_open", G, {{"name", "ssh"}, {"port", "22"}, {"protocol", "tcp"}}, 1},
      {"tarnwick_port_open", G, {{"name", "web"}, {"port", "8080"}, {"protocol", "tcp"}}, 0},
      {"tarnwick_alert_active", G, {{"type", "disk_usage_critical"}, {"severity", "critical"}}, 2},
      {"tarnwick_alert_active", G, {{"type", "port_closed"}, {"severity", "critical"}}, 1},
      {"tarnwick_boot_time_seconds", G, {}, 1705305600},
      {"tarnwick_collections_total", C, {{"schedule", "general"}}, 4},
      {"tarnwick_collections_total", C, {{"schedule", "ports"}}, 0},
      {"tarnwick_collection_duration_seconds", G, {{"schedule", "general"}}, 1.25},
      {"tarnwick_collection_last_success_timestamp_seconds",
       G,
       {{"schedule", "general"}},
       1700000000},
      {"tarnwick_http_requests_total", C, {{"route", "/v1/status"}, {"code", "2xx"}}, 7},
      {"tarnwick_http_requests_total", C, {{"route", "/v1/status"}, {"code", "5xx"}}, 1},
      {"tarnwick_http_open_connections", G, {}, 3},
      {"process_cpu_seconds_total", C, {}, 2.5},
      {"process_resident_memory_bytes", G, {}, 4096},
      {"process_open_fds", G, {}, 12},
      {"process_max_fds", G, {}, 1024},
      {"process_start_time_seconds", G, {}, 1600000000},
  };
  const collector::Snapshot snap = fixtureSnapshot();
  // A pointer to the snapshot is passed; a null one stands for no collection yet, as a later test
  // shows.
  const auto fams = BuildMetricFamilies(&snap, fixtureAgent());
  for (const auto& c : cases) {
    MetricType type{};
    const auto* m = find(fams, c.family, c.labels, &type);
    ASSERT_NE(m, nullptr) << c.family;
    EXPECT_EQ(type, c.type) << c.family;
    // Counters and gauges keep their values in different members, so the expected type picks which
    // one is compared.
    EXPECT_DOUBLE_EQ(c.type == MetricType::Counter ? m->counter.value : m->gauge.value, c.value)
        << c.family;
  }
}

TEST(Metrics, LeavesOutWhatIsUnknownOrUnbounded) {
  struct Case {
    const char* why;
    std::string family;
    LabelMap labels;
  };
  const Case cases[] = {
      {"no inode figures for a file system without inodes",
       "tarnwick_filesystem_inodes",
       {{"device", "/dev/sdb1"}, {"mountpoint", "/media/\xEF\xBF\xBD"}, {"fstype", "vfat"}}},
      {"no latency for a target that does not answer",
       "tarnwick_ping_latency_seconds",
       {{"name", "far"}, {"host", "127.0.0.2"}}},
      {"no series for a disabled port",
       "tarnwick_port_open",
       {{"name", "off"}, {"port", "9"}, {"protocol", "udp"}}},
      {"no class without answers",
       "tarnwick_http_requests_total",
       {{"route", "/v1/status"}, {"code", "3xx"}}},
      {"no duration before the first run",
       "tarnwick_collection_duration_seconds",
       {{"schedule", "ports"}}},
  };
  const collector::Snapshot snap = fixtureSnapshot();
  const auto fams = BuildMetricFamilies(&snap, fixtureAgent());
  // Each listed series must be absent, for the reason given in its row.
  for (const auto& c : cases) EXPECT_EQ(find(fams, c.family, c.labels), nullptr) << c.why;

  // Every family must match the naming form, carry help text, appear once, be a counter exactly
  // when its name ends in _total, repeat no label set and have no pid label.
  std::set<std::string> names;
  const std::regex form("(tarnwick|process)_[a-z0-9_]+");
  for (const auto& f : fams) {
    EXPECT_TRUE(std::regex_match(f.name, form)) << f.name;
    EXPECT_FALSE(f.help.empty()) << f.name;
    EXPECT_TRUE(names.insert(f.name).second) << "family twice: " << f.name;
    EXPECT_EQ(f.type == MetricType::Counter, f.name.ends_with("_total")) << f.name;
    std::set<std::vector<prometheus::ClientMetric::Label>> seen;
    for (const auto& m : f.metric) {
      EXPECT_TRUE(seen.insert(m.label).second) << "label set twice in " << f.name;
      for (const auto& l : m.label) {
        EXPECT_NE(l.name, "pid") << f.name;
      }
    }
  }
  // A target configured twice keeps its first figures.
  const auto* gw =
      find(fams, "tarnwick_ping_latency_seconds", {{"name", "gateway"}, {"host", "127.0.0.1"}});
  ASSERT_NE(gw, nullptr);
  // Only the first gateway entry's 1.5 ms survives the duplicate.
  EXPECT_DOUBLE_EQ(gw->gauge.value, 0.0015);
}

// With no snapshot, only families describing the agent itself may appear: process, build,
// collection and HTTP ones.
TEST(Metrics, BeforeTheFirstCollectionOnlyTheAgent) {
  const auto fams = BuildMetricFamilies(nullptr, fixtureAgent());
  for (const auto& f : fams) {
    EXPECT_TRUE(f.name.starts_with("process_") || f.name.starts_with("tarnwick_build_") ||
                f.name.starts_with("tarnwick_collection") || f.name.starts_with("tarnwick_http_"))
        << f.name;
  }
  EXPECT_NE(find(fams, "tarnwick_build_info", {{"version", "1.0.0"}}), nullptr);
  EXPECT_EQ(find(fams, "tarnwick_memory_total_bytes", {}), nullptr);
}

TEST(Metrics, TextExposition) {
  const collector::Snapshot snap = fixtureSnapshot();
  const std::string text = SerializeMetrics(BuildMetricFamilies(&snap, fixtureAgent()));
  // Each fragment must appear verbatim, HELP before TYPE and labels in the order they were added.
  for (const char* want : {
           "# HELP tarnwick_memory_total_bytes Physical memory.\n"
           "# TYPE tarnwick_memory_total_bytes gauge\n"
           "tarnwick_memory_total_bytes 8000\n",
           "# TYPE tarnwick_disk_read_bytes_total counter\n",
           "tarnwick_alert_active{type=\"disk_usage_critical\",severity=\"critical\"} 2\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  }
}

TEST(Metrics, BootTimeOnlyWhenKnown) {
  collector::Snapshot snap = fixtureSnapshot();
  // 1709251199900 ms is 1709251199.9 s, and the gauge must hold 1709251199, so the fraction is
  // dropped, not rounded up.
  snap.System.BootTime = r::Time(std::chrono::milliseconds(1709251199900));  // fraction cut
  auto fams = BuildMetricFamilies(&snap, fixtureAgent());
  const auto* boot = find(fams, "tarnwick_boot_time_seconds", {});
  ASSERT_NE(boot, nullptr);
  EXPECT_EQ(boot->gauge.value, 1709251199);
  // A default time counts as unknown, so the family is left out.
  snap.System.BootTime = {};  // no reading of it
  fams = BuildMetricFamilies(&snap, fixtureAgent());
  EXPECT_EQ(find(fams, "tarnwick_boot_time_seconds", {}), nullptr);
}

// Descriptors open in this process, counted from its descriptor directory; the listing's
// own descriptor is left out.
std::size_t countOpenFds() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  // A directory that cannot be opened counts as no descriptors.
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  ::closedir(d);
  // The stream from opendir holds a descriptor of its own, which the listing counted, so one is
  // taken off.
  return n - 1;
}

// User plus system CPU time, each as seconds plus microseconds over 1e6.
double cpuSeconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6 +
         static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
}

// The process start from the kernel: boot time plus the start in clock ticks after boot.
double kernelStartSeconds() {
  std::ifstream statFile("/proc/stat");
  std::string line;
  double boot = 0;
  while (std::getline(statFile, line)) {
    // The btime line holds the boot time in seconds since the epoch; substr(6) skips its label.
    if (line.rfind("btime ", 0) == 0) boot = std::stod(line.substr(6));
  }
  std::ifstream self("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  // Fields after the command name's closing parenthesis; the start time is field 22.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  // The empty loop reads fields 3 through 22, so field ends up holding the start time.
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  // The start is kept in clock ticks since boot, so it is divided by the ticks per second and
  // added to the boot time.
  return boot + std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// VmRSS of /proc/self/status, in bytes.
uint64_t vmRssBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // VmRSS is given in kB; stoull skips the blanks after the label and stops at the unit, and the
    // result is times 1024.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(Metrics, ReadsTheRunningProcess) {
  // Usage taken before and after brackets the CPU seconds the function reports.
  rusage before{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &before), 0);
  // The reported figure must equal this count, so descriptors that ReadProcessFigures opens for
  // its own reading must not be counted.
  const std::size_t open = countOpenFds();
  const ProcessFigures p = ReadProcessFigures();
  rusage after{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &after), 0);
  EXPECT_EQ(p.OpenFds, open);
  EXPECT_GE(p.CPUSeconds, cpuSeconds(before));
  EXPECT_LE(p.CPUSeconds, cpuSeconds(after));
  // The kernel's own resident figure, read right after; allocations in between move it by
  // far less than a unit error (pages for bytes) would.
  EXPECT_NEAR(static_cast<double>(p.ResidentBytes), static_cast<double>(vmRssBytes()), 4 << 20);
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  // The soft limit is what must count as the maximum.
  EXPECT_EQ(p.MaxFds, rl.rlim_cur);
  // Taken before main, so within a few seconds of the kernel's figure (kept in ticks).
  EXPECT_NEAR(p.StartTimeSeconds, kernelStartSeconds(), 5);

  // Two more descriptors are counted as two more.
  int pipeFds[2];
  // A pipe opens two descriptors at once.
  ASSERT_EQ(::pipe(pipeFds), 0);
  const std::size_t withPipe = ReadProcessFigures().OpenFds;
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  // The new figure must be exactly two above the first, so the count tracks descriptors opened in
  // between.
  EXPECT_EQ(withPipe, p.OpenFds + 2);
}

}  // namespace
}  // namespace tarnwick::api
