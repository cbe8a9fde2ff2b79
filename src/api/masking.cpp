// Demonstration masking of snapshots, dashboards and history samples.
#include "api/masking.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace tarnwick::api {

namespace {

constexpr const char* kDemoHost = "demo-host";
constexpr const char* kDemoPrimaryMount = "/demo/mount-1";
constexpr const char* kDemoUser = "demo-user";
constexpr int64_t kDemoBootTime = 1705305600;  // 2024-01-15T08:00:00Z

// The list itself when present (the caller's own copy), an empty one otherwise.
template <class T>
std::vector<T> own(r::List<T>&& in) {
  // An absent list becomes an empty vector, so every masking function hands back a present list. A
  // present list is moved out of the by-value argument rather than copied.
  return in ? std::move(*in) : std::vector<T>{};
}

// An empty name stays empty, so no bare "demo-" appears. Otherwise the real name is kept behind
// the prefix: "nginx" becomes "demo-nginx".
std::string demoName(const std::string& name) { return name.empty() ? name : "demo-" + name; }

std::string num(size_t v) { return std::to_string(v); }

// Top and I/O entries mask alike: the name behind the prefix, the owner as the demo user.
template <class Entry>
r::List<Entry> maskNamesAndUsers(r::List<Entry> list) {
  // Serves any entry type with string Name and User members; both the top entries and the I/O
  // entries come through here.
  auto out = own(std::move(list));
  for (auto& e : out) {
    e.Name = demoName(e.Name);
    e.User = kDemoUser;
  }
  return out;
}

}  // namespace

r::List<r::DiskInfo> MaskDisks(r::List<r::DiskInfo> disks) {
  auto out = own(std::move(disks));
  // Numbers count from 1 by position, so the third disk becomes "/dev/demo3" on "/demo/mount-3".
  // The real device and mount are dropped, not prefixed, and sizes stay real.
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].Device = "/dev/demo" + num(i + 1);
    out[i].MountPoint = "/demo/mount-" + num(i + 1);
  }
  return out;
}

r::List<r::DiskIOInfo> MaskDiskIO(r::List<r::DiskIOInfo> io) {
  auto out = own(std::move(io));
  // Position alone gives the name: the first entry becomes "demo-disk-1". The byte and time
  // counters stay real.
  for (size_t i = 0; i < out.size(); ++i) out[i].Device = "demo-disk-" + num(i + 1);
  return out;
}

r::NetworkData MaskNetworkData(r::NetworkData net) {
  auto ifs = own(std::move(net.Interfaces));
  for (size_t i = 0; i < ifs.size(); ++i) {
    ifs[i].Name = "demo-eth" + num(i);
    ifs[i].MAC = "02:42:ac:11:00:02";
    ifs[i].IPs = std::vector<std::string>{"10.0.0." + num(i + 10)};
  }
  // The primary interface is re-pointed at the first masked name, so it never keeps a real name.
  // With no interfaces it becomes empty.
  net.PrimaryInterface = ifs.empty() ? std::string() : ifs.front().Name;
  net.Interfaces = std::move(ifs);
  return net;
}

r::List<r::ConnectionInfo> MaskConnections(r::List<r::ConnectionInfo> conns) {
  auto out = own(std::move(conns));
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].LocalAddress = "10.0.0.1:" + num(8000 + i);
    out[i].RemoteAddress = "10.0.0.2:" + num(9000 + i);
    // An empty process name stays empty. Any other name becomes "demo-svc-" plus the position
    // counted from 1, unrelated to the real process.
    if (!out[i].ProcessName.empty()) out[i].ProcessName = "demo-svc-" + num(i + 1);
  }
  return out;
}

r::ProcessInfo MaskProcessInfo(r::ProcessInfo p) {
  // Only identity texts change; the process's measurements pass through.
  p.Name = demoName(p.Name);
  p.User = kDemoUser;
  p.Command = "demo-process";
  p.ExePath = "/usr/bin/demo-process";
  return p;
}

r::ProcessesData MaskProcessesData(r::ProcessesData data) {
  auto list = own(std::move(data.Processes));
  // Each element is moved through MaskProcessInfo and assigned back in place, so order and count
  // are kept. The Total field of data is left as it was.
  for (auto& p : list) p = MaskProcessInfo(std::move(p));
  data.Processes = std::move(list);
  return data;
}

r::List<r::ProcessTopEntry> MaskProcessTopEntries(r::List<r::ProcessTopEntry> list) {
  return maskNamesAndUsers(std::move(list));
}

r::List<r::ProcessIOEntry> MaskProcessIOEntries(r::List<r::ProcessIOEntry> list) {
  return maskNamesAndUsers(std::move(list));
}

r::List<r::ProcessSnapshot> MaskProcessSnapshots(r::List<r::ProcessSnapshot> list) {
  auto out = own(std::move(list));
  // Only the name is rewritten; every other field of the entry passes through.
  for (auto& e : out) e.Name = demoName(e.Name);
  return out;
}

r::List<r::PortInfo> MaskPorts(r::List<r::PortInfo> ports) {
  auto out = own(std::move(ports));
  for (size_t i = 0; i < out.size(); ++i) {
    // ProcessName is optional here. An absent name stays absent; a present one is named by
    // position, e.g. the first port becomes "demo-svc-1".
    if (out[i].ProcessName) out[i].ProcessName = "demo-svc-" + num(i + 1);
  }
  return out;
}

r::DNSData MaskDNSData(r::DNSData dns) {
  // The configured servers are replaced as a whole by these two, whatever their number was.
  dns.ConfiguredServers = std::vector<std::string>{"1.1.1.1", "8.8.8.8"};
  auto tests = own(std::move(dns.Tests));
  for (size_t i = 0; i < tests.size(); ++i) {
    tests[i].ResolvedIPs = std::vector<std::string>{"93.184." + num(i + 1) + "." + num(i + 10)};
  }
  dns.Tests = std::move(tests);
  return dns;
}

r::List<r::UserInfo> MaskUsers(r::List<r::UserInfo> users) {
  auto out = own(std::move(users));
  for (size_t i = 0; i < out.size(); ++i) {
    // Sessions are numbered from 1, so two sessions of one real user still appear as "demo-user-1"
    // and "demo-user-2".
    out[i].Username = std::string(kDemoUser) + "-" + num(i + 1);
    out[i].Terminal = "pts/0";
    out[i].RemoteIP = "10.0.0.100";
  }
  return out;
}

void MaskSnapshot(Snapshot& s) {
  s.System.Hostname = kDemoHost;
  // Counted in seconds since the Unix epoch.
  s.System.BootTime = r::Time(std::chrono::seconds(kDemoBootTime));
  s.System.Manufacturer = "Demo Vendor";
  s.System.Model = "Demo Server";
  s.System.Virtualization = "demo";
  // Each section is moved into its masking function and the result moved back, so the snapshot is
  // rewritten in place without copying its lists.
  s.Disks.Disks = MaskDisks(std::move(s.Disks.Disks));
  s.DiskIO.Disks = MaskDiskIO(std::move(s.DiskIO.Disks));
  s.Network = MaskNetworkData(std::move(s.Network));
  s.Connections.Connections = MaskConnections(std::move(s.Connections.Connections));
  s.Processes = MaskProcessesData(std::move(s.Processes));
  s.Top.TopCPU = MaskProcessTopEntries(std::move(s.Top.TopCPU));
  s.Top.TopMemory = MaskProcessTopEntries(std::move(s.Top.TopMemory));
  s.Top.TopIO = MaskProcessIOEntries(std::move(s.Top.TopIO));
  s.Ports.Ports = MaskPorts(std::move(s.Ports.Ports));
  s.DNS = MaskDNSData(std::move(s.DNS));
  s.Users.Users = MaskUsers(std::move(s.Users.Users));
  s.PrimaryDisk.MountPoint = kDemoPrimaryMount;
}

r::StatusData MaskStatus(r::StatusData s) {
  // Only the host name is masked; every other status field passes through.
  s.Hostname = kDemoHost;
  return s;
}

r::CPUData MaskCPU(r::CPUData c) {
  // Clearing the optional leaves the temperature absent rather than zero.
  c.TemperatureCelsius.reset();
  return c;
}

r::DashboardData MaskDashboard(r::DashboardData d) {
  d.Status.Hostname = kDemoHost;
  d.Disk.MountPoint = kDemoPrimaryMount;
  d.TopCPU = MaskProcessTopEntries(std::move(d.TopCPU));
  d.TopMemory = MaskProcessTopEntries(std::move(d.TopMemory));
  // Each recent sample's top processes get the demo prefix; the samples' other figures stay.
  auto recent = own(std::move(d.RecentHistory));
  for (auto& h : recent) h.TopProcesses = MaskProcessSnapshots(std::move(h.TopProcesses));
  d.RecentHistory = std::move(recent);
  return d;
}

r::HistoryData MaskHistoryData(r::HistoryData h) {
  auto samples = own(std::move(h.Samples));
  // Only the process names inside each sample change; the sample figures stay.
  for (auto& s : samples) s.TopProcesses = MaskProcessSnapshots(std::move(s.TopProcesses));
  h.Samples = std::move(samples);
  return h;
}

r::ProcessHistoryData MaskProcessHistoryData(r::ProcessHistoryData h) {
  auto samples = own(std::move(h.Samples));
  for (auto& s : samples) {
    // Both top lists of every sample are renamed; their figures stay.
    s.TopCPU = MaskProcessSnapshots(std::move(s.TopCPU));
    s.TopMemory = MaskProcessSnapshots(std::move(s.TopMemory));
  }
  h.Samples = std::move(samples);
  return h;
}

}  // namespace tarnwick::api
