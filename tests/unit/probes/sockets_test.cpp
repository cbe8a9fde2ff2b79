/*
 * Tests the socket probe from its smallest parsers up to whole reads: hex address decoding, TCP
 * state names, the /proc/net inet and unix table parsers, inode extraction from fd links, owner
 * scans over a fixture /proc, and an incremental owner cache over a throw-away /proc. Later tests
 * open real loopback TCP and UDP sockets in this process. They check that the diagnostic dumps,
 * the /proc/net text files and ReadSocketFiles list the same rows for those sockets, in the same
 * order. The last tests read the fixture host whole and check which files each kind mask selects.
 */
#include "collector/probes/sockets.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <functional>

#include "collector/probes/proc_files.hpp"

namespace tarnwick::collector {
namespace {

// Fixture root read by the owner-scan and ReadSockets tests; the rows and owners they expect are
// the ones written in those tests.
const base::HostFs kNetHost{TARNWICK_FIXTURES "/net-host"};

// Each 32-bit group of the hex text is read least significant byte first. "0100007F" holds the
// bytes 01 00 00 7F, which reversed give 127.0.0.1. "B80D0120" likewise gives 2001:0db8. An
// address with the IPv4-mapped prefix is printed dotted, and IPv6 zero runs are compressed to
// "::".
TEST(SocketsTest, DecodesProcNetAddresses) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
    const char* want;
  };
  // The one, two and three digits case checks that octets are printed without padding: FF630A00
  // reverses to 00 0A 63 FF, that is 0.10.99.255.
  const Case cases[] = {
      {"ipv4 loopback", "0100007F", true, "127.0.0.1"},
      {"ipv4 wildcard", "00000000", true, "0.0.0.0"},
      {"ipv4 lower-case digits", "0a01a8c0", true, "192.168.1.10"},
      {"ipv4 of one, two and three digits", "FF630A00", true, "0.10.99.255"},
      {"ipv6 wildcard", "00000000000000000000000000000000", true, "::"},
      {"ipv6 loopback", "00000000000000000000000001000000", true, "::1"},
      {"ipv6 documentation", "B80D0120000000000000000001000000", true, "2001:db8::1"},
      {"ipv4-mapped comes out dotted", "0000000000000000FFFF00000500000A", true, "10.0.0.5"},
      {"link-local", "000080FE00000000FF005002FEB3C7A1", true, "fe80::250:ff:a1c7:b3fe"},
      {"bad digit", "ZZ00007F", false, ""},
      {"odd length", "0100007", false, ""},
      {"empty", "", false, ""},
  };
  for (const Case& c : cases) {
    std::string got;
    EXPECT_EQ(DecodeProcNetAddress(c.hex, got), c.ok) << c.name;
    // On a failed decode only the false result is checked; got is not compared.
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// Only the upper-case codes 01 to 0B have names. "0C", "00", lower-case "0a" and the one-digit "A"
// all give the empty string.
TEST(SocketsTest, NamesTcpStates) {
  struct Case {
    const char* code;
    const char* want;
  };
  const Case cases[] = {{"01", "ESTABLISHED"},
                        {"02", "SYN_SENT"},
                        {"03", "SYN_RECV"},
                        {"04", "FIN_WAIT1"},
                        {"05", "FIN_WAIT2"},
                        {"06", "TIME_WAIT"},
                        {"07", "CLOSE"},
                        {"08", "CLOSE_WAIT"},
                        {"09", "LAST_ACK"},
                        {"0A", "LISTEN"},
                        {"0B", "CLOSING"},
                        {"0C", ""},
                        {"00", ""},
                        {"0a", ""},
                        {"A", ""}};
  // The code is printed with each failure, so a broken case names itself.
  for (const Case& c : cases) EXPECT_EQ(TcpStateName(c.code), c.want) << c.code;
}

// Ports are hex too: 0016 is 22, 9C40 is 40000 and 0035 is 53. The inode is read from a later
// column (1001 and 3002 here). A row is kept only when it has enough fields and both address:port
// pairs decode. So a line ending at the state, a bad local address and a bad remote port ("ZZZZ")
// all drop their rows.
TEST(SocketsTest, ParsesInetLines) {
  struct Case {
    const char* name;
    std::string text;
    bool tcp;
    std::vector<SocketEntry> want;
  };
  // Every text except the empty one begins with this line, and no row is ever expected from it.
  const std::string header = "  sl  local_address rem_address   st tx_queue ... inode\n";
  const Case cases[] = {
      {"listening tcp",
       header + "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000 "
                "0 0 1001 1 0 100 0 0 10 0\n",
       true,
       {{SocketFamily::kInet, SOCK_STREAM, "0.0.0.0", 22, "0.0.0.0", 0, "LISTEN", 1001, 0}}},
      {"udp reads NONE whatever its state code",
       header + "  1: 0100007F:9C40 0100007F:0035 01 00000000:00000000 00:00000000 00000000 "
                "0 0 3002 2 0 0\n",
       false,
       {{SocketFamily::kInet, SOCK_DGRAM, "127.0.0.1", 40000, "127.0.0.1", 53, "NONE", 3002, 0}}},
      {"short line and bad address skipped",
       header + "  0: 0100007F:1F91 0100007F:C001 06\n"
                "  1: ZZ00007F:1F92 0100007F:C002 01 0 0 0 0 0 1005\n"
                "  2: 0100007F:1F93 0100007F:ZZZZ 01 0 0 0 0 0 1006\n",
       true,
       {}},
      {"header only", header, true, {}},
      {"no header line at all", "", true, {}},
  };
  // The family is always kInet here; the type follows the tcp flag. The last argument decides
  // whether the state code is named or reported as "NONE".
  for (const Case& c : cases) {
    auto got =
        ParseProcNetInet(c.text, SocketFamily::kInet, c.tcp ? SOCK_STREAM : SOCK_DGRAM, c.tcp);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The Type column's hex becomes Type (0001 gives 1, 0002 gives 2), the Inode column gives Inode,
// and a trailing path goes into LocalIP. The third line stops at its Type column and produces no
// row. Unix rows always read "NONE" with zero ports and PID 0.
TEST(SocketsTest, ParsesUnixLines) {
  const std::string text =
      "Num       RefCount Protocol Flags    Type St Inode Path\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 4001 /run/dbus/system_bus_socket\n"
      "0000000000000000: 00000003 00000000 00000000 0002 03 4002\n"
      "0000000000000000: 00000003 00000000 00000000 0005\n";
  std::vector<SocketEntry> want = {
      {SocketFamily::kUnix, 1, "/run/dbus/system_bus_socket", 0, "", 0, "NONE", 4001, 0},
      {SocketFamily::kUnix, 2, "", 0, "", 0, "NONE", 4002, 0},
  };
  EXPECT_EQ(ParseProcNetUnix(text), want);
}

// Only the exact form "socket:[digits]" yields a number. Empty brackets, another prefix, a
// non-digit, a missing closing bracket or a plain path all give 0.
TEST(SocketsTest, ReadsSocketInodeFromLinks) {
  struct Case {
    const char* link;
    uint64_t want;
  };
  const Case cases[] = {{"socket:[12345]", 12345},  {"socket:[]", 0},    {"pipe:[12345]", 0},
                        {"/dev/null", 0},           {"socket:[12a]", 0}, {"socket:[1", 0},
                        {"anon_inode:[eventfd]", 0}};
  for (const Case& c : cases) EXPECT_EQ(SocketInodeFromLink(c.link), c.want) << c.link;
}

TEST(SocketsTest, ScansOwnersInPidOrder) {
  // Owners come from the fd links under the fixture's proc directories. Each inode maps to its
  // holders by ascending pid, each pid listed once.
  SocketOwners owners = ScanSocketOwners(kNetHost);
  // Process 1 holds 4001 twice (two descriptors): still one holder.
  EXPECT_EQ(owners[4001], (std::vector<int32_t>{1, 200}));
  EXPECT_EQ(owners[1001], (std::vector<int32_t>{1, 200}));
  EXPECT_EQ(owners[3001], (std::vector<int32_t>{300}));
  EXPECT_EQ(owners.count(777), 0u) << "pipes are not sockets";
}

// A throw-away /proc whose processes hold sockets as fd links, changed step by step.
class OwnerTree {
 public:
  // The root is named after this test process's pid. Anything left under that name by an earlier
  // run is removed before the empty proc directory is made.
  OwnerTree() {
    root_ =
        std::filesystem::temp_directory_path() / ("tarnwick-owners-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "proc");
  }
  // Removing the whole tree on destruction leaves nothing behind, even when an expectation fails
  // midway.
  ~OwnerTree() { std::filesystem::remove_all(root_); }
  base::HostFs Host() const { return base::HostFs{root_.string()}; }
  // Creates the pid's fd directory on demand and a symlink named after fd whose target text is
  // socket:[inode]. std::filesystem::create_symlink throws if that fd name already exists.
  void Hold(int pid, int fd, uint64_t inode) {
    const auto dir = root_ / "proc" / std::to_string(pid) / "fd";
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink("socket:[" + std::to_string(inode) + "]",
                                    dir / std::to_string(fd));
  }
  // Drops one descriptor link, as when a process closes a socket.
  void Close(int pid, int fd) {
    std::filesystem::remove(root_ / "proc" / std::to_string(pid) / "fd" / std::to_string(fd));
  }
  // Removes the whole pid directory, as when a process ends.
  void Exit(int pid) { std::filesystem::remove_all(root_ / "proc" / std::to_string(pid)); }

 private:
  std::filesystem::path root_;
};

// Rows with only Inode set; the cache test looks at nothing but which inodes are listed.
std::vector<SocketEntry> table(std::initializer_list<uint64_t> inodes) {
  std::vector<SocketEntry> out;
  for (uint64_t i : inodes) {
    SocketEntry e;
    e.Inode = i;
    out.push_back(e);
  }
  return out;
}

// The three counters separate the cache's work. Process scans read a pid seen for the first time,
// holder scans reread pids known to hold sockets, and whole scans read every process. Each step
// makes a change, updates the cache, checks the owners against a full scan, then checks the
// cumulative counters.
TEST(SocketsTest, OwnerCacheScansOnlyWhatChanged) {
  OwnerTree t;
  t.Hold(10, 3, 100);
  t.Hold(20, 3, 100);  // shared, e.g. after a fork
  t.Hold(20, 4, 200);
  t.Hold(30, 0, 0);            // a process without sockets ("socket:[0]" is no socket)
  SocketOwnerCache cache(20);  // 20 stands for the agent itself
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<SocketEntry> entries;
    int processScans;  // so far
    int holderScans;   // so far
    int wholeScans;    // so far
  };
  // The first update scans pids 10, 20 and 30, giving three process scans. New inode 500 is found
  // by rescanning the agent (pid 20) alone. 600 needs the agent and then pid 5, so holder scans
  // reach 3. For 400, held by pid 30, which had no sockets, holders 20 and 5 are rescanned (5) and
  // then the whole tree once. Ownerless 999 costs holders 20, 5 and 30 (8) plus a whole scan, and
  // nothing more while it stays listed.
  const Step steps[] = {
      {"first update scans every process", [] {}, table({100, 200}), 3, 0, 0},
      {"nothing changed: no scan", [] {}, table({100, 200}), 3, 0, 0},
      {"a new process is scanned alone", [&] { t.Hold(5, 7, 300); }, table({100, 200, 300}), 4, 0,
       0},
      {"an exited process is forgotten without a scan", [&] { t.Exit(10); }, table({100, 200, 300}),
       4, 0, 0},
      {"the agent accepts a client: only the agent rescanned", [&] { t.Hold(20, 6, 500); },
       table({100, 200, 300, 500}), 4, 1, 0},
      {"another holder opens a socket: the agent, then the other holder",
       [&] { t.Hold(5, 8, 600); }, table({100, 200, 300, 500, 600}), 4, 3, 0},
      {"a process without sockets opens one: holders, then a whole scan",
       [&] { t.Hold(30, 5, 400); }, table({100, 200, 300, 400}), 4, 5, 1},
      {"an ownerless socket costs one whole scan", [] {}, table({100, 200, 300, 400, 999}), 4, 8,
       2},
      {"and no more while it stays", [] {}, table({100, 200, 300, 400, 999}), 4, 8, 2},
      {"a socket without inode never counts", [] {}, table({0, 100, 999}), 4, 8, 2},
      {"holders gone, socket left: one whole scan finds it ownerless",
       [&] {
         // With pids 10 and 20 gone, inode 100 has no live holder. Holders 5 and 30 are rescanned
         // (10), and one whole scan confirms it.
         t.Close(20, 4);
         t.Exit(20);
       },
       table({100}), 4, 10, 3},
  };
  for (const Step& s : steps) {
    s.change();
    // Update gets the host, the current socket table and the current pid list, and returns owners
    // keyed by inode.
    const SocketOwners got = cache.Update(t.Host(), s.entries, ListProcessIds(t.Host()));
    // The owners of every socket in the table are those a full scan finds.
    const SocketOwners want = ScanSocketOwners(t.Host());
    for (const SocketEntry& e : s.entries) {
      // Inode 0 is skipped here, matching the step where it is never counted.
      if (e.Inode == 0) continue;
      const auto g = got.find(e.Inode);
      const auto w = want.find(e.Inode);
      // Presence must agree both ways, so the cache neither invents an owner entry nor misses one
      // that a full scan finds.
      EXPECT_EQ(g == got.end(), w == want.end()) << s.name << " inode " << e.Inode;
      if (g != got.end() && w != want.end()) {
        EXPECT_EQ(g->second, w->second) << s.name << " inode " << e.Inode;
      }
    }
    EXPECT_EQ(cache.ProcessScans(), s.processScans) << s.name;
    EXPECT_EQ(cache.HolderScans(), s.holderScans) << s.name;
    EXPECT_EQ(cache.WholeScans(), s.wholeScans) << s.name;
  }
}

TEST(SocketsTest, OwnersAndDuplicates) {
  // Row fields in order: family, type, local address and port, remote address and port, state,
  // inode, pid.
  const SocketEntry tcpListen{
      SocketFamily::kInet, SOCK_STREAM, "0.0.0.0", 22, "0.0.0.0", 0, "LISTEN", 10, 0};
  SocketEntry tcpSecond = tcpListen;  // another socket on the same address (SO_REUSEPORT)
  tcpSecond.Inode = 11;
  const SocketEntry unixUnnamed{SocketFamily::kUnix, 1, "", 0, "", 0, "NONE", 20, 0};
  SocketEntry unixOther = unixUnnamed;
  unixOther.Inode = 21;
  SocketEntry unixDgram = unixUnnamed;
  unixDgram.Type = 2;
  unixDgram.Inode = 22;
  const SocketOwners owners = {{10, {5, 7}}, {11, {9}}, {20, {7, 8}}, {21, {3}}};

  // Rows that differ only in Inode collapse to the first: tcpSecond and unixOther disappear,
  // leaving three rows. Each kept row takes the first pid of its inode's owner list, 5 for inode
  // 10 and 7 for inode 20. unixDgram's inode 22 has no entry, so its PID stays 0.
  auto got = AttachOwners({tcpListen, tcpSecond, unixUnnamed, unixOther, unixDgram}, owners);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Inode, 10u);
  EXPECT_EQ(got[0].PID, 5) << "first holder of a TCP socket";
  EXPECT_EQ(got[1].Inode, 20u) << "unnamed unix sockets of one type collapse";
  EXPECT_EQ(got[1].PID, 7);
  EXPECT_EQ(got[2].Type, 2) << "another type stays";
  EXPECT_EQ(got[2].PID, 0) << "no holder";
}

// Writes the address `text` with `port` of `family` into `addr`; its length.
socklen_t fillAddress(sockaddr_storage& addr, int family, const char* text, uint16_t port) {
  // The whole storage is zeroed first, so fields not set below, such as the IPv6 flow info and
  // scope id, are zero. The port goes in network byte order.
  addr = {};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, text, &a->sin_addr);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  ::inet_pton(AF_INET6, text, &a->sin6_addr);
  return sizeof *a;
}

// A loopback listener of `family` on a free port with one client connected and accepted:
// descriptors listener, client, accepted (closed by the caller); empty when the family is
// not available here.
std::vector<int> connectedTrio(int family, const char* listenAt, int clientFamily,
                               const char* connectTo) {
  const int l = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // An empty result tells the caller this family cannot be used here; nothing is left open.
  if (l < 0) return {};
  sockaddr_storage addr{};
  socklen_t len = 0;
  const auto fill = [&](int fam, const char* text, uint16_t port) {
    len = fillAddress(addr, fam, text, port);
  };
  // Port 0 lets the kernel pick a free port; getsockname then reads the chosen one back into addr.
  fill(family, listenAt, 0);
  if (::bind(l, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(l, 4) != 0) {
    ::close(l);
    return {};
  }
  ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port is taken from the listener's own address type, which may differ from the client's.
  const uint16_t port =
      ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                              : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  const int c = ::socket(clientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The client family may differ from the listener's: an IPv4 client reaches a dual-stack "::"
  // listener on the same port.
  fill(clientFamily, connectTo, port);
  if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (c >= 0) ::close(c);
    ::close(l);
    return {};
  }
  // The accepted descriptor is the third entry, opened with SOCK_CLOEXEC like the other two.
  return {l, c, ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC)};
}

uint64_t inodeOf(int fd) {
  struct stat st {};
  // A socket descriptor's fstat inode is the number /proc/net lists for that socket; 0 is returned
  // when fstat fails.
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The rows of `fds`' sockets as /proc/net/<base> and <base>6 list them, the same rows from
// `dumped`, and from ReadSocketFiles on the real host for `kinds`: all three alike and in
// the files' order.
void expectDumpMatchesFiles(const std::vector<int>& fds, const std::string& base, int type,
                            const std::optional<std::vector<SocketEntry>>& dumped, unsigned kinds) {
  std::vector<uint64_t> ours;
  for (int fd : fds) ours.push_back(inodeOf(fd));
  // Keeps only the rows whose inode belongs to this test's descriptors, in the order they were
  // given.
  const auto mine = [&](const std::vector<SocketEntry>& all) {
    std::vector<SocketEntry> out;
    for (const SocketEntry& e : all) {
      if (std::find(ours.begin(), ours.end(), e.Inode) != ours.end()) out.push_back(e);
    }
    return out;
  };
  ASSERT_TRUE(dumped.has_value()) << "socket diagnostics unavailable";
  std::vector<SocketEntry> text;
  // The IPv4 file is read before the IPv6 one, and the IPv6 rows are parsed as kInet6. The
  // concatenation is therefore the order the dump must reproduce.
  for (auto [path, family] : {std::pair{"/proc/net/" + base, SocketFamily::kInet},
                              std::pair{"/proc/net/" + base + "6", SocketFamily::kInet6}}) {
    std::ifstream f(path);
    const std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Only stream sockets get named states; UDP rows read "NONE".
    auto part = ParseProcNetInet(body, family, type, type == SOCK_STREAM);
    text.insert(text.end(), part.begin(), part.end());
  }
  const auto want = mine(text), got = mine(*dumped);
  // Each descriptor must appear exactly once in the text files.
  EXPECT_EQ(want.size(), fds.size());
  ASSERT_EQ(got.size(), want.size());
  // Rows are compared index by index, so the dump must match both the content and the order of the
  // files.
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i], want[i]) << i << ": " << want[i].LocalIP << ":" << want[i].LocalPort << " "
                               << want[i].State;
  }
  // The real host's table is the dump's.
  auto read = ReadSocketFiles(base::HostFs{}, kinds);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(mine(*read), want);
}

TEST(SocketsTest, OneDumpGivesBothTcpFilesRowsInTheirOrder) {
  std::vector<int> fds;
  // A family the machine lacks yields an empty trio and adds nothing to fds.
  for (auto trio : {connectedTrio(AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"),
                    connectedTrio(AF_INET6, "::1", AF_INET6, "::1"),
                    // a dual-stack listener: the accepted socket is IPv6 with mapped addresses
                    connectedTrio(AF_INET6, "::", AF_INET, "127.0.0.1")}) {
    fds.insert(fds.end(), trio.begin(), trio.end());
  }
  // At least one trio must have opened for the comparison to mean anything.
  ASSERT_GE(fds.size(), 3u);
  expectDumpMatchesFiles(fds, "tcp", SOCK_STREAM, DumpTcpSockets(), kSocketTcp);
  for (int fd : fds) ::close(fd);
}

// A UDP socket of `family` bound to `at` port 0, connected to `peer` port 53 when given.
int udpSocket(int family, const char* at, const char* peer = nullptr) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // -1 marks a socket that could not be opened, bound or connected; the caller asserts on it.
  if (fd < 0) return -1;
  sockaddr_storage addr{};
  socklen_t len = 0;
  const auto fill = [&](const char* text, uint16_t port) {
    len = fillAddress(addr, family, text, port);
  };
  fill(at, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  if (peer != nullptr) {
    // connect on a UDP socket only fixes the default peer, so port 53 needs no listener.
    fill(peer, 53);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

TEST(SocketsTest, TwoDumpsGiveBothUdpFilesRowsInTheirOrder) {
  std::vector<int> fds = {udpSocket(AF_INET, "127.0.0.1"), udpSocket(AF_INET, "0.0.0.0"),
                          udpSocket(AF_INET, "127.0.0.1", "127.0.0.1"), udpSocket(AF_INET6, "::1"),
                          // dual-stack, and connected to an IPv4 peer through a mapped address
                          udpSocket(AF_INET6, "::"), udpSocket(AF_INET6, "::", "::ffff:127.0.0.1")};
  // Every socket must exist, since expectDumpMatchesFiles expects one row per descriptor.
  for (int fd : fds) ASSERT_GE(fd, 0) << "could not open the test's UDP sockets";
  expectDumpMatchesFiles(fds, "udp", SOCK_DGRAM, DumpUdpSockets(), kSocketUdp);
  for (int fd : fds) ::close(fd);
}

TEST(SocketsTest, ReadsTheFixtureTableInSourceOrder) {
  // Rows come in source order: tcp, then tcp6, then udp, then unix. Each row carries its first
  // owner's pid, or 0 when no process holds it.
  auto got = ReadSockets(base::Context::Background(), kNetHost, kSocketAll);
  ASSERT_TRUE(got.ok()) << got.error().message;
  struct Want {
    int type;
    const char* local;
    uint32_t lport;
    const char* remote;
    uint32_t rport;
    const char* state;
    int32_t pid;
  };
  const Want want[] = {
      {SOCK_STREAM, "0.0.0.0", 22, "0.0.0.0", 0, "LISTEN", 1},
      {SOCK_STREAM, "127.0.0.1", 22, "127.0.0.1", 54321, "ESTABLISHED", 0},
      {SOCK_STREAM, "127.0.0.1", 8080, "127.0.0.1", 49152, "", 0},
      {SOCK_STREAM, "::", 22, "::", 0, "LISTEN", 200},
      {SOCK_STREAM, "10.0.0.5", 443, "10.0.0.9", 50000, "ESTABLISHED", 200},
      {SOCK_STREAM, "2001:db8::1", 80, "::1", 0, "LISTEN", 0},
      {SOCK_DGRAM, "0.0.0.0", 53, "0.0.0.0", 0, "NONE", 300},
      {SOCK_DGRAM, "127.0.0.1", 40000, "127.0.0.1", 53, "NONE", 0},
      {1, "/run/dbus/system_bus_socket", 0, "", 0, "NONE", 1},
      {1, "", 0, "", 0, "NONE", 200},
      {2, "", 0, "", 0, "NONE", 0},
      {5, "@/tmp/.seqpacket", 0, "", 0, "NONE", 0},
  };
  ASSERT_EQ(got->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const SocketEntry& e = (*got)[i];
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(e.Type, want[i].type);
    EXPECT_EQ(e.LocalIP, want[i].local);
    EXPECT_EQ(e.LocalPort, want[i].lport);
    EXPECT_EQ(e.RemoteIP, want[i].remote);
    EXPECT_EQ(e.RemotePort, want[i].rport);
    EXPECT_EQ(e.State, want[i].state);
    EXPECT_EQ(e.PID, want[i].pid);
  }
}

TEST(SocketsTest, KindsSelectFilesAndMissingIpv6IsEmpty) {
  auto udp = ReadSockets(base::Context::Background(), kNetHost, kSocketUdp);
  // A missing udp6 file counts as an empty table, so only the two udp rows come back.
  ASSERT_TRUE(udp.ok());  // the fixture has no udp6 file, as with IPv6 disabled
  EXPECT_EQ(udp->size(), 2u);

  // With no tcp file under the root, the read fails instead of returning an empty table.
  auto missing =
      ReadSockets(base::Context::Background(), base::HostFs{"/nonexistent-root"}, kSocketTcp);
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace tarnwick::collector
