/*
 * Tests the demonstration-mode masking of collected records. Each Mask function takes a record or
 * a list and returns a copy whose identifying strings, such as device names, mount points, host
 * and user names, addresses and process names, become fixed or numbered placeholders, while
 * numeric figures, states and the operator's own labels pass through. An absent list comes back
 * present and empty, so it is written as [] rather than left out, which presentEmpty checks.
 * Numbering follows list position and mostly starts at 1, but interface names start at 0.
 * MaskSnapshot works in place on a whole snapshot, while the others return new values.
 */
#include "api/masking.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "records/json.hpp"

namespace {

namespace r = tarnwick::records;
using namespace tarnwick::api;

using Strings = std::vector<std::string>;

// Written [] on the wire: present and empty.
template <class T>
bool presentEmpty(const r::List<T>& list) {
  // Both conditions are needed: an absent list also has no elements, but it would be left out of
  // the JSON instead of written empty.
  return list.has_value() && list->empty();
}

// Builds a record time from whole seconds since the Unix epoch.
r::Time at(int64_t unixSeconds) { return r::Time(std::chrono::seconds(unixSeconds)); }

// Devices become /dev/demoN and mount points /demo/mount-N, with N the position counted from 1,
// whatever the original names were; an absent list gives an empty one.
TEST(Masking, Disks) {
  struct Case {
    const char* name;
    r::List<r::DiskInfo> in;
    Strings wantDevices;
    Strings wantMounts;
  } cases[] = {
      {"absent", std::nullopt, {}, {}},
      {"boot then root",
       std::vector<r::DiskInfo>{{"/dev/sda1", "/boot", "ext4", 10, 5, 5, 50, 1, 1, 0, 50},
                                {"/dev/sda2", "/", "ext4", 100, 40, 60, 40, 0, 0, 0, 0}},
       {"/dev/demo1", "/dev/demo2"},
       {"/demo/mount-1", "/demo/mount-2"}},
  };
  for (const auto& c : cases) {
    const auto out = MaskDisks(c.in);
    ASSERT_TRUE(out.has_value()) << c.name;  // always present
    Strings devices, mounts;
    for (const auto& d : *out) {
      devices.push_back(d.Device);
      mounts.push_back(d.MountPoint);
    }
    EXPECT_EQ(devices, c.wantDevices) << c.name;
    EXPECT_EQ(mounts, c.wantMounts) << c.name;
    // The second disk keeps its 100-byte total and the first disk its file system, so only the
    // names change.
    if (c.in && !c.in->empty()) {
      EXPECT_EQ(out->at(1).TotalBytes, 100u) << c.name;  // figures kept
      EXPECT_EQ(out->at(0).Filesystem, "ext4") << c.name;
    }
  }
}

// I/O device names are numbered by position (sda gives demo-disk-1, nvme0n1 gives demo-disk-2),
// while counters such as the 7 read bytes carry over.
TEST(Masking, DiskIO) {
  const auto out = MaskDiskIO(
      std::vector<r::DiskIOInfo>{{"sda", 1, 2, 3, 4, 5, 6}, {"nvme0n1", 7, 8, 9, 10, 11, 12}});
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ(out->at(0).Device, "demo-disk-1");
  EXPECT_EQ(out->at(1).Device, "demo-disk-2");
  EXPECT_EQ(out->at(1).ReadBytes, 7u);
  EXPECT_TRUE(presentEmpty(MaskDiskIO(std::nullopt)));
}

// Every interface gets the same fixed MAC, and its address list shrinks to one address numbered
// from 10 by position, so three interfaces give .10, .11 and .12; names become demo-eth plus the
// index from 0.
TEST(Masking, NetworkInterfaces) {
  auto iface = [](const char* name, bool up) {
    r::NetworkInterface i;
    i.Name = name;
    i.MAC = "aa:bb:cc:dd:ee:ff";
    i.IPs = Strings{"192.168.1.20", "fe80::1"};
    i.RxBytes = 42;
    i.IsUp = up;
    return i;
  };
  struct Case {
    const char* name;
    r::NetworkData in;
    Strings wantNames;
    Strings wantIPs;
    std::string wantPrimary;
  } cases[] = {
      {"three interfaces, real primary is the second",
       {"wlan0",
        std::vector<r::NetworkInterface>{iface("eth0", true), iface("wlan0", true),
                                         iface("docker0", false)},
        100, 200},
       {"demo-eth0", "demo-eth1", "demo-eth2"},
       {"10.0.0.10", "10.0.0.11", "10.0.0.12"},
       "demo-eth0"},
      {"no interfaces", {"eth0", std::nullopt, 0, 0}, {}, {}, ""},
  };
  // The primary interface becomes demo-eth0 even when the real primary was the second interface,
  // and empty when there are no interfaces; byte totals are copied unchanged.
  for (const auto& c : cases) {
    const auto out = MaskNetworkData(c.in);
    ASSERT_TRUE(out.Interfaces.has_value()) << c.name;
    Strings names, ips;
    for (const auto& i : *out.Interfaces) {
      names.push_back(i.Name);
      ASSERT_TRUE(i.IPs && i.IPs->size() == 1) << c.name;
      ips.push_back(i.IPs->front());
      EXPECT_EQ(i.MAC, "02:42:ac:11:00:02") << c.name;
      EXPECT_EQ(i.RxBytes, 42u) << c.name;
    }
    EXPECT_EQ(names, c.wantNames) << c.name;
    EXPECT_EQ(ips, c.wantIPs) << c.name;
    EXPECT_EQ(out.PrimaryInterface, c.wantPrimary) << c.name;
    EXPECT_EQ(out.TotalRxBytes, c.in.TotalRxBytes) << c.name;
  }
}

// Addresses become fixed hosts with ports 8000 and 9000 plus the index; a process name becomes
// demo-svc-(index+1) only when one was set, so index 4 gives demo-svc-5 and index 1 stays empty.
TEST(Masking, Connections) {
  std::vector<r::ConnectionInfo> in;
  // Even indices get sshd and odd ones an empty name, with PIDs 100 to 104.
  for (int i = 0; i < 5; ++i) {
    in.push_back({"tcp", "192.168.1.20:22", "203.0.113.9:5000", "ESTABLISHED", 100 + i,
                  i % 2 == 0 ? "sshd" : ""});
  }
  const auto out = MaskConnections(in);
  ASSERT_EQ(out->size(), 5u);
  struct Case {
    size_t index;
    const char* local;
    const char* remote;
    const char* process;
  } cases[] = {
      {0, "10.0.0.1:8000", "10.0.0.2:9000", "demo-svc-1"},
      {1, "10.0.0.1:8001", "10.0.0.2:9001", ""},
      {4, "10.0.0.1:8004", "10.0.0.2:9004", "demo-svc-5"},
  };
  for (const auto& c : cases) {
    const auto& got = out->at(c.index);
    EXPECT_EQ(got.LocalAddress, c.local) << c.index;
    EXPECT_EQ(got.RemoteAddress, c.remote) << c.index;
    EXPECT_EQ(got.ProcessName, c.process) << c.index;
    EXPECT_EQ(got.PID, 100 + static_cast<int>(c.index)) << c.index;
    EXPECT_EQ(got.State, "ESTABLISHED") << c.index;
  }
  // An empty process name stays out of the JSON.
  EXPECT_EQ(r::ToJson(out->at(1)).find("process_name"), std::string::npos);
  EXPECT_TRUE(presentEmpty(MaskConnections(std::nullopt)));
}

// Names get a demo- prefix on the original, an empty name stays empty, and user, command line and
// executable path are replaced by fixed texts even when the originals were empty; PID, usage
// figures and status are kept.
TEST(Masking, Processes) {
  struct Case {
    const char* name;
    r::ProcessInfo in;
    const char* wantName;
  } cases[] = {
      {"named",
       {77, "sshd", "root", 1.5, 2.5, 4096, "S", 60, "/usr/sbin/sshd -D", "/usr/sbin/sshd"},
       "demo-sshd"},
      {"unnamed, no executable", {78, "", "daemon", 0, 0, 0, "Z", 1, "", ""}, ""},
  };
  for (const auto& c : cases) {
    const auto out = MaskProcessInfo(c.in);
    EXPECT_EQ(out.Name, c.wantName) << c.name;
    EXPECT_EQ(out.User, "demo-user") << c.name;
    EXPECT_EQ(out.Command, "demo-process") << c.name;
    EXPECT_EQ(out.ExePath, "/usr/bin/demo-process") << c.name;
    EXPECT_EQ(out.PID, c.in.PID) << c.name;
    EXPECT_EQ(out.CPUPercent, c.in.CPUPercent) << c.name;
    EXPECT_EQ(out.MemoryRSSBytes, c.in.MemoryRSSBytes) << c.name;
    EXPECT_EQ(out.Status, c.in.Status) << c.name;
    EXPECT_EQ(out.RunningSeconds, c.in.RunningSeconds) << c.name;
  }
  // The Total of 2 is copied as given, not recounted from the one-entry list.
  const auto data = MaskProcessesData({2, std::vector<r::ProcessInfo>{cases[0].in}});
  EXPECT_EQ(data.Total, 2);
  EXPECT_EQ(data.Processes->at(0).Name, "demo-sshd");
  EXPECT_TRUE(presentEmpty(MaskProcessesData({0, std::nullopt}).Processes));
}

// The three process list kinds share one rule: a demo- prefix on nonempty names, a fixed user
// where the entry has one, and figures unchanged.
TEST(Masking, ProcessLists) {
  const auto tops = MaskProcessTopEntries(
      std::vector<r::ProcessTopEntry>{{1, "nginx", 50, 2, "www-data"}, {2, "", 1, 1, "root"}});
  EXPECT_EQ(tops->at(0).Name, "demo-nginx");
  EXPECT_EQ(tops->at(0).User, "demo-user");
  EXPECT_EQ(tops->at(0).CPUPercent, 50);
  EXPECT_EQ(tops->at(1).Name, "");
  EXPECT_EQ(tops->at(1).User, "demo-user");

  const auto io =
      MaskProcessIOEntries(std::vector<r::ProcessIOEntry>{{3, "postgres", 10, 20, "pg"}});
  EXPECT_EQ(io->at(0).Name, "demo-postgres");
  EXPECT_EQ(io->at(0).User, "demo-user");
  EXPECT_EQ(io->at(0).WriteBytes, 20u);

  const auto snaps = MaskProcessSnapshots(std::vector<r::ProcessSnapshot>{{4, "java", 9, 8}});
  EXPECT_EQ(snaps->at(0).Name, "demo-java");
  EXPECT_EQ(snaps->at(0).PID, 4);

  EXPECT_TRUE(presentEmpty(MaskProcessTopEntries(std::nullopt)));
  EXPECT_TRUE(presentEmpty(MaskProcessIOEntries(std::nullopt)));
  EXPECT_TRUE(presentEmpty(MaskProcessSnapshots(std::nullopt)));
}

// A port's process name becomes demo-svc-(index+1) when present and stays absent otherwise, so the
// third port is demo-svc-3 although only two ports have processes; name, number and PID are kept.
TEST(Masking, Ports) {
  auto port = [](const char* name, std::optional<std::string> process) {
    r::PortInfo p;
    p.Name = name;
    p.Port = 22;
    p.Protocol = "tcp";
    p.Enabled = true;
    p.Status = "open";
    p.Listening = process.has_value();
    p.ProcessName = std::move(process);
    if (p.ProcessName) p.PID = 10;
    return p;
  };
  const auto out = MaskPorts(
      std::vector<r::PortInfo>{port("SSH", "sshd"), port("HTTP", std::nullopt), port("DB", "pg")});
  struct Case {
    size_t index;
    std::optional<std::string> want;
  } cases[] = {{0, "demo-svc-1"}, {1, std::nullopt}, {2, "demo-svc-3"}};
  for (const auto& c : cases) {
    EXPECT_EQ(out->at(c.index).ProcessName, c.want) << c.index;
  }
  EXPECT_EQ(out->at(2).Name, "DB");
  EXPECT_EQ(out->at(2).PID, 10);
  EXPECT_TRUE(presentEmpty(MaskPorts(std::nullopt)));
}

// Configured servers are replaced by a fixed pair even when none were configured; each test keeps
// its server and result but gets exactly one resolved address set by its position, even a failed
// test that had none.
TEST(Masking, DNS) {
  struct Case {
    const char* name;
    r::DNSData in;
    Strings wantFirstIPs;  // the one address of each test, in order
  } cases[] = {
      {"two tests, one failed",
       {Strings{"192.168.1.1"},
        std::vector<r::DNSTestResult>{
            {"192.168.1.1", "example.com", true, 12.5, Strings{"1.2.3.4", "5.6.7.8"}},
            {"9.9.9.9", "example.com", false, 0, std::nullopt}}},
       {"93.184.1.10", "93.184.2.11"}},
      {"nothing configured", {std::nullopt, std::nullopt}, {}},
  };
  for (const auto& c : cases) {
    const auto out = MaskDNSData(c.in);
    EXPECT_EQ(out.ConfiguredServers, (Strings{"1.1.1.1", "8.8.8.8"})) << c.name;
    ASSERT_TRUE(out.Tests.has_value()) << c.name;
    Strings ips;
    for (const auto& t : *out.Tests) {
      ASSERT_TRUE(t.ResolvedIPs && t.ResolvedIPs->size() == 1) << c.name;
      ips.push_back(t.ResolvedIPs->front());
    }
    EXPECT_EQ(ips, c.wantFirstIPs) << c.name;
    if (!ips.empty()) {
      EXPECT_EQ(out.Tests->at(0).Server, "192.168.1.1") << c.name;  // kept
      EXPECT_EQ(out.Tests->at(1).Resolved, false) << c.name;
    }
  }
}

// Usernames are numbered demo-user-N from 1; terminal and remote address get fixed values even for
// a local session with no remote address, while the login time passes through.
TEST(Masking, Users) {
  struct Case {
    const char* name;
    r::List<r::UserInfo> in;
    Strings wantNames;
  } cases[] = {
      {"absent", std::nullopt, {}},
      {"two sessions",
       std::vector<r::UserInfo>{{"alice", "pts/3", "203.0.113.5", at(1705302000)},
                                {"bob", "tty1", "", at(1705303800)}},
       {"demo-user-1", "demo-user-2"}},
  };
  for (const auto& c : cases) {
    const auto out = MaskUsers(c.in);
    ASSERT_TRUE(out.has_value()) << c.name;
    Strings names;
    for (const auto& u : *out) {
      names.push_back(u.Username);
      EXPECT_EQ(u.Terminal, "pts/0") << c.name;
      EXPECT_EQ(u.RemoteIP, "10.0.0.100") << c.name;
    }
    EXPECT_EQ(names, c.wantNames) << c.name;
    if (c.in && !c.in->empty()) {
      EXPECT_EQ(out->at(1).LoggedInSince.Text(), "2024-01-15T07:30:00Z");
    }
  }
}

// MaskSnapshot changes the snapshot in place: host identity fields get fixed values, the boot time
// becomes a fixed instant, mounts follow the disk rule and absent lists become empty.
TEST(Masking, SnapshotSections) {
  Snapshot s;
  s.ServerName = "prod";
  s.System.Hostname = "web-01";
  s.System.OS = "debian";
  s.System.BootTime = at(1704067200);  // 2024-01-01T00:00:00Z
  s.System.TemperatureCelsius = 40;
  s.CPU.Model = "Xeon";
  s.Memory.TotalBytes = 9;
  s.Disks.Disks = std::vector<r::DiskInfo>{{"/dev/sda1", "/boot", "ext4", 1, 1, 0, 100, 0, 0, 0, 0},
                                           {"/dev/sda2", "/", "ext4", 2, 1, 1, 50, 0, 0, 0, 0}};
  // The primary disk takes the first disk's placeholder mount although its real mount "/" belongs
  // to the second disk; its usage figures stay.
  s.PrimaryDisk = {"/", 50, 2, 1};
  s.Services.Services =
      std::vector<r::ServiceInfo>{{"ssh.service", "running", true, true, "OpenSSH"}};
  s.Ping.Targets = std::vector<r::PingTargetResult>{{"Gateway", "192.168.1.1", "online", 1, 0, {}}};
  s.Alerts.Alerts = std::vector<r::Alert>{
      {"warning", "disk_usage", "Disk usage on /boot is above 90%", 100.0, {}}};

  MaskSnapshot(s);
  EXPECT_EQ(s.System.Hostname, "demo-host");
  // The boot time is replaced by a fixed instant, whatever the input held.
  EXPECT_EQ(s.System.BootTime.Text(), "2024-01-15T08:00:00Z");
  EXPECT_EQ(s.System.Manufacturer, "Demo Vendor");
  EXPECT_EQ(s.System.Model, "Demo Server");
  EXPECT_EQ(s.System.Virtualization, "demo");
  EXPECT_EQ(s.System.OS, "debian");
  EXPECT_EQ(s.System.TemperatureCelsius, 40);
  EXPECT_EQ(s.PrimaryDisk.MountPoint, "/demo/mount-1");
  EXPECT_EQ(s.PrimaryDisk.UsagePercent, 50);
  EXPECT_EQ(s.Disks.Disks->at(1).MountPoint, "/demo/mount-2");
  // Lists left absent by the probes come out empty.
  EXPECT_TRUE(presentEmpty(s.Users.Users));
  EXPECT_TRUE(presentEmpty(s.Ports.Ports));
  EXPECT_TRUE(presentEmpty(s.Connections.Connections));
  EXPECT_TRUE(presentEmpty(s.Network.Interfaces));
  // Unmasked sections.
  EXPECT_EQ(s.ServerName, "prod");
  EXPECT_EQ(s.CPU.Model, "Xeon");
  EXPECT_EQ(s.Ping.Targets->at(0).Host, "192.168.1.1");
  EXPECT_EQ(s.Services.Services->at(0).Name, "ssh.service");
  EXPECT_EQ(s.Alerts.Alerts->at(0).Message, "Disk usage on /boot is above 90%");
}

// Only the status's host name is replaced; the CPU temperature is dropped to absent while model
// and usage stay.
TEST(Masking, StatusAndCPU) {
  r::StatusData s;
  s.ServerName = "prod";
  s.Hostname = "web-01";
  s.Kernel = "6.1.0";
  const auto ms = MaskStatus(s);
  EXPECT_EQ(ms.Hostname, "demo-host");
  EXPECT_EQ(ms.ServerName, "prod") << "the operator's own label stays";
  EXPECT_EQ(ms.Kernel, "6.1.0");

  r::CPUData c;
  c.Model = "Xeon";
  c.UsagePercent = 12.5;
  c.TemperatureCelsius = 48.5;
  const auto mc = MaskCPU(c);
  EXPECT_FALSE(mc.TemperatureCelsius.has_value());
  EXPECT_EQ(mc.Model, "Xeon");
  EXPECT_EQ(mc.UsagePercent, 12.5);
}

// Dashboard masking reaches into nested lists: top-CPU entries and each history sample's top
// processes are renamed, an absent top-memory list becomes empty, and the dashboard passed in is
// left untouched.
TEST(Masking, DashboardAndHistories) {
  r::DashboardData d;
  d.Status.ServerName = "prod";
  d.Status.Hostname = "web-01";
  d.Disk = {"/", 50, 2, 1};
  d.TopCPU = std::vector<r::ProcessTopEntry>{{1, "nginx", 50, 2, "www-data"}};
  d.TopMemory = std::nullopt;
  d.RecentHistory = std::vector<r::HistorySample>{
      {{}, 1, 2, 3, 4, 5, 6, 7, std::vector<r::ProcessSnapshot>{{1, "nginx", 50, 2}}}};
  const auto md = MaskDashboard(d);
  EXPECT_EQ(md.Status.Hostname, "demo-host");
  EXPECT_EQ(md.Status.ServerName, "prod");
  EXPECT_EQ(md.Disk.MountPoint, "/demo/mount-1");
  EXPECT_EQ(md.Disk.UsagePercent, 50);
  EXPECT_EQ(md.TopCPU->at(0).Name, "demo-nginx");
  EXPECT_TRUE(presentEmpty(md.TopMemory));
  EXPECT_EQ(md.RecentHistory->at(0).TopProcesses->at(0).Name, "demo-nginx");
  EXPECT_EQ(md.RecentHistory->at(0).NetworkTxBytes, 7u);
  EXPECT_EQ(d.RecentHistory->at(0).TopProcesses->at(0).Name, "nginx");  // input untouched

  // History masking keeps interval, capacity and count and renames only the process entries inside
  // samples; process history does the same for both its CPU and memory lists.
  r::HistoryData h{10, 30, 180, 1, std::vector<r::HistorySample>{d.RecentHistory->at(0)}};
  const auto mh = MaskHistoryData(h);
  EXPECT_EQ(mh.Samples->at(0).TopProcesses->at(0).Name, "demo-nginx");
  EXPECT_EQ(mh.Capacity, 180);
  EXPECT_EQ(mh.SampleCount, 1);

  r::ProcessHistoryData ph{
      10, 30,
      std::vector<r::ProcessHistorySample>{{{},
                                            std::vector<r::ProcessSnapshot>{{1, "nginx", 50, 2}},
                                            std::vector<r::ProcessSnapshot>{{2, "java", 1, 60}}}}};
  const auto mph = MaskProcessHistoryData(ph);
  EXPECT_EQ(mph.Samples->at(0).TopCPU->at(0).Name, "demo-nginx");
  EXPECT_EQ(mph.Samples->at(0).TopMemory->at(0).Name, "demo-java");
  EXPECT_EQ(mph.IntervalSeconds, 10);
}

}  // namespace
