/*
 * Tests the network probe: ParseNetDev reads the /proc/net/dev counters, and BuildNetworkData
 * totals them, picks a primary interface and joins an address list by name. CollectNetwork and
 * CollectConnections then run the whole path over a fixture host, over a root that does not exist
 * and over the machine running the test. The fixture cases compare full JSON, so the field order,
 * null versus empty lists and left-out pids are all fixed. The real-host cases open a loopback
 * listener of their own and look for it in the socket table.
 */
#include "collector/probes/network.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "records/json.hpp"

namespace tarnwick::collector {
namespace {

// A fixture tree read as a host's root by the collection tests.
const base::HostFs kNetHost{TARNWICK_FIXTURES "/net-host"};

// The two header lines /proc/net/dev starts with; the parser skips them, so header lines alone
// give an empty list.
const std::string kDevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

// Sets only the name and byte counts; packets, errors and drops keep their defaults.
NetDevCounters counters(const char* name, uint64_t rx, uint64_t tx) {
  NetDevCounters c;
  c.Name = name;
  c.RxBytes = rx;
  c.TxBytes = tx;
  return c;
}

TEST(NetworkTest, ParsesNetDev) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    // The expected values run: name, then receive bytes, packets and errors, then transmit bytes,
    // packets and errors, then receive and transmit drops, which default to 0 when left out.
    std::vector<NetDevCounters> want;
  };
  const Case cases[] = {
      {"numbers 1-3 and 9-11",
       kDevHeader + "  eth0: 1000 10 1 0 0 0 0 0 500 5 2 0 0 0 0 0\n",
       true,
       {{"eth0", 1000, 10, 1, 500, 5, 2}}},
      {"name before the last colon, trimmed; no blank after the colon",
       kDevHeader + " veth:a:1234 1 0 0 0 0 0 0 0 2 0 0 0 0 0 0 0\n",
       true,
       {{"veth:a", 1234, 1, 0, 0, 2, 0}}},
      {"drops are numbers 4 and 12",
       kDevHeader + "  eth0: 1000 10 1 7 0 0 0 0 500 5 2 9 0 0 0 0\n",
       true,
       {{"eth0", 1000, 10, 1, 500, 5, 2, 7, 9}}},
      {"eleven numbers are enough; no transmit drops then",
       kDevHeader + "  eth0: 1000 10 1 7 0 0 0 0 500 5 2\n",
       true,
       {{"eth0", 1000, 10, 1, 500, 5, 2, 7, 0}}},
      {"lines without colon or name skipped",
       kDevHeader + "garbage line\n   : 1 2 3 4 5 6 7 8 9 10 11\n",
       true,
       {}},
      {"header lines only", kDevHeader, true, {}},
      {"a bad number fails the whole read",
       kDevHeader +
           "  lo: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n  eth0: 1x 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n",
       false,
       {}},
      {"a bad number after the used ones fails too",
       kDevHeader + "  eth0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 -1\n",
       false,
       {}},
      {"a short line fails", kDevHeader + "  eth0: 1 2 3\n", false, {}},
  };
  for (const Case& c : cases) {
    // The fields after the colon count from 1; the name is everything before the last colon,
    // trimmed, so "veth:a:1234" gives name veth:a with receive bytes 1234. A bad number anywhere
    // fails the read, even in a field that is not kept, while a line with no colon or an empty
    // name is skipped.
    auto got = ParseNetDev(c.text);
    // ASSERT ends the test at the first case whose success differs, before got would be
    // dereferenced.
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(NetworkTest, FormatsHardwareAddresses) {
  const unsigned char mac[] = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x0f};
  const unsigned char zero[6] = {};
  // Lower-case hex joined by colons; an all-zero address or a zero length gives the empty string.
  EXPECT_EQ(FormatMAC(mac, 6), "02:42:ac:11:00:0f");
  EXPECT_EQ(FormatMAC(zero, 6), "") << "the loopback's all-zero address is no address";
  EXPECT_EQ(FormatMAC(mac, 0), "");
}

TEST(NetworkTest, TotalsAndPrimaryInterface) {
  struct Case {
    const char* name;
    std::vector<NetDevCounters> in;
    std::string primary;
    uint64_t rx, tx;
  };
  // Totals leave out exactly "lo" (lo0 counts). The primary interface is the non-lo one with the
  // most rx + tx bytes; a tie keeps the earlier one and zero traffic never wins: eth0 and wlan0
  // both have 1500, so eth0 stays, but wlan0's 1501 beats eth0's 1500.
  const Case cases[] = {
      {"only the loopback", {counters("lo", 7000, 7000)}, "", 0, 0},
      {"equal traffic keeps the earlier",
       {counters("lo", 7000, 7000), counters("eth0", 1000, 500), counters("wlan0", 1500, 0)},
       "eth0",
       2500,
       500},
      {"strictly more wins",
       {counters("eth0", 1000, 500), counters("wlan0", 1500, 1)},
       "wlan0",
       2500,
       501},
      {"only exactly lo is excluded",
       {counters("lo0", 10, 0), counters("docker0", 0, 20)},
       "docker0",
       10,
       20},
      {"no traffic never becomes primary", {counters("eth0", 0, 0)}, "", 0, 0},
      {"nothing at all", {}, "", 0, 0},
  };
  for (const Case& c : cases) {
    r::NetworkData d = BuildNetworkData(c.in, std::nullopt);
    EXPECT_EQ(d.PrimaryInterface, c.primary) << c.name;
    EXPECT_EQ(d.TotalRxBytes, c.rx) << c.name;
    EXPECT_EQ(d.TotalTxBytes, c.tx) << c.name;
    // Even without an address list, every counted interface, lo included, is listed.
    ASSERT_TRUE(d.Interfaces.has_value()) << c.name;
    EXPECT_EQ(d.Interfaces->size(), c.in.size()) << c.name;
  }
}

TEST(NetworkTest, JoinsTheInterfaceList) {
  const std::vector<NetDevCounters> in = {counters("lo", 1, 1), counters("eth0", 2, 2),
                                          counters("wlan0", 3, 3), counters("tun0", 4, 4)};
  const std::vector<InterfaceAddrs> list = {
      {"lo", "", true, {"127.0.0.1", "::1"}},
      {"eth0", "02:42:ac:11:00:02", true, {"172.17.0.2", "fe80::42:acff:fe11:2"}},
      {"wlan0", "3c:22:fb:00:00:01", false, {}},
  };
  // The counters set which interfaces appear and in what order; the address list is matched by
  // name and fills in the MAC, up state and IPs.
  r::NetworkData d = BuildNetworkData(in, list);
  const auto& ifs = *d.Interfaces;
  ASSERT_EQ(ifs.size(), 4u);
  EXPECT_EQ(ifs[0].MAC, "");
  EXPECT_EQ(ifs[0].IPs, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(ifs[1].MAC, "02:42:ac:11:00:02");
  EXPECT_TRUE(ifs[1].IsUp);
  EXPECT_EQ(ifs[1].IPs, (std::vector<std::string>{"172.17.0.2", "fe80::42:acff:fe11:2"}));
  EXPECT_FALSE(ifs[2].IsUp);
  EXPECT_FALSE(ifs[2].IPs.has_value()) << "no address is null, not []";
  // tun0 has counters but no list entry, so it keeps the defaults: down, no IPs, empty MAC.
  EXPECT_FALSE(ifs[3].IsUp) << "not in the list";
  EXPECT_FALSE(ifs[3].IPs.has_value());
  EXPECT_EQ(ifs[3].MAC, "");
}

TEST(NetworkTest, CollectsTheFixtureHost) {
  // No addresses are joined here, so every interface has an empty mac, null ips and is_up false;
  // the totals skip lo: 1000 + 1500 received and 500 + 0 sent.
  r::NetworkData d = CollectNetwork(base::Context::Background(), kNetHost);
  EXPECT_EQ(records::ToJson(d),
            R"({"primary_interface":"eth0","interfaces":[)"
            R"({"name":"lo","mac":"","ips":null,"rx_bytes":7000,"tx_bytes":7000,"rx_packets":70,)"
            R"("tx_packets":70,"rx_errors":0,"tx_errors":0,"is_up":false},)"
            R"({"name":"eth0","mac":"","ips":null,"rx_bytes":1000,"tx_bytes":500,"rx_packets":10,)"
            R"("tx_packets":5,"rx_errors":1,"tx_errors":2,"is_up":false},)"
            R"({"name":"wlan0","mac":"","ips":null,"rx_bytes":1500,"tx_bytes":0,"rx_packets":15,)"
            R"("tx_packets":0,"rx_errors":0,"tx_errors":0,"is_up":false}],)"
            R"("total_rx_bytes":2500,"total_tx_bytes":500})");
  // Drops travel with the record for the metrics route but stay out of the JSON.
  EXPECT_EQ((*d.Interfaces)[1].RxDropped, 3u);
  EXPECT_EQ((*d.Interfaces)[1].TxDropped, 4u);
}

TEST(NetworkTest, UnreadableCountersGiveTheEmptyRecord) {
  // Counters that cannot be read give an empty interface list, not null, and zero totals.
  r::NetworkData d = CollectNetwork(base::Context::Background(), base::HostFs{"/nonexistent"});
  EXPECT_EQ(records::ToJson(d),
            R"({"primary_interface":"","interfaces":[],"total_rx_bytes":0,"total_tx_bytes":0})");
}

TEST(NetworkTest, ProtocolLabels) {
  struct Case {
    SocketFamily family;
    int type;
    const char* want;
  };
  // Inet and Inet6 give tcp for streams and udp for datagrams, Unix gives unix whatever its type,
  // and any other pair gives the type's number in decimal.
  const Case cases[] = {
      {SocketFamily::kInet, SOCK_STREAM, "tcp"},  {SocketFamily::kInet6, SOCK_STREAM, "tcp"},
      {SocketFamily::kInet, SOCK_DGRAM, "udp"},   {SocketFamily::kInet6, SOCK_DGRAM, "udp"},
      {SocketFamily::kUnix, SOCK_STREAM, "unix"}, {SocketFamily::kUnix, SOCK_SEQPACKET, "unix"},
      {SocketFamily::kInet, SOCK_RAW, "3"}};
  for (const Case& c : cases) {
    SocketEntry e;
    e.Family = c.family;
    e.Type = c.type;
    EXPECT_EQ(ConnectionProtocol(e), c.want) << c.want;
  }
}

TEST(NetworkTest, CollectsConnectionsOfTheFixtureHost) {
  r::ConnectionsData c = CollectConnections(base::Context::Background(), kNetHost);
  ASSERT_TRUE(c.Connections.has_value());
  // Total matches the 12 objects below. A pid appears only on entries the probe tied to a process;
  // IPv6 addresses take their port after a colon with no brackets, and Unix sockets show their
  // path followed by :0.
  EXPECT_EQ(c.Total, 12);
  EXPECT_EQ(
      records::ToJson(*c.Connections),
      "["
      R"({"protocol":"tcp","local_address":"0.0.0.0:22","remote_address":"0.0.0.0:0","state":"LISTEN","pid":1},)"
      R"({"protocol":"tcp","local_address":"127.0.0.1:22","remote_address":"127.0.0.1:54321","state":"ESTABLISHED"},)"
      R"({"protocol":"tcp","local_address":"127.0.0.1:8080","remote_address":"127.0.0.1:49152","state":""},)"
      R"({"protocol":"tcp","local_address":":::22","remote_address":":::0","state":"LISTEN","pid":200},)"
      R"({"protocol":"tcp","local_address":"10.0.0.5:443","remote_address":"10.0.0.9:50000","state":"ESTABLISHED","pid":200},)"
      R"({"protocol":"tcp","local_address":"2001:db8::1:80","remote_address":"::1:0","state":"LISTEN"},)"
      R"({"protocol":"udp","local_address":"0.0.0.0:53","remote_address":"0.0.0.0:0","state":"NONE","pid":300},)"
      R"({"protocol":"udp","local_address":"127.0.0.1:40000","remote_address":"127.0.0.1:53","state":"NONE"},)"
      R"({"protocol":"unix","local_address":"/run/dbus/system_bus_socket:0","remote_address":":0","state":"NONE","pid":1},)"
      R"({"protocol":"unix","local_address":":0","remote_address":":0","state":"NONE","pid":200},)"
      R"({"protocol":"unix","local_address":":0","remote_address":":0","state":"NONE"},)"
      R"({"protocol":"unix","local_address":"@/tmp/.seqpacket:0","remote_address":":0","state":"NONE"})"
      "]");
}

TEST(NetworkTest, UnreadableSocketTableGivesAnEmptyList) {
  r::ConnectionsData c =
      CollectConnections(base::Context::Background(), base::HostFs{"/nonexistent"});
  ASSERT_TRUE(c.Connections.has_value());
  EXPECT_TRUE(c.Connections->empty());
  EXPECT_EQ(c.Total, 0);
}

TEST(NetworkTest, FindsThisProcessListenerOnTheRealHost) {
  // Bound to loopback on port 0 so the kernel picks a free port, which getsockname then reads back
  // into a.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string local = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  // Collected while the socket is still listening; it is closed only after the table is read.
  r::ConnectionsData c = CollectConnections(base::Context::Background(), base::HostFs{});
  ::close(fd);
  ASSERT_TRUE(c.Connections.has_value());
  // On the real host, too, Total counts exactly the entries listed.
  EXPECT_EQ(c.Total, static_cast<int32_t>(c.Connections->size()));
  auto it = std::find_if(c.Connections->begin(), c.Connections->end(),
                         [&](const r::ConnectionInfo& i) { return i.LocalAddress == local; });
  ASSERT_NE(it, c.Connections->end()) << local;
  EXPECT_EQ(it->Protocol, "tcp");
  EXPECT_EQ(it->State, "LISTEN");
  EXPECT_EQ(it->RemoteAddress, "0.0.0.0:0");
  // The listener is tied to this process's pid, yet ProcessName stays empty.
  EXPECT_EQ(it->PID, ::getpid());
  EXPECT_EQ(it->ProcessName, "");
}

TEST(NetworkTest, ListsTheLoopbackOnTheRealHost) {
  r::NetworkData d = CollectNetwork(base::Context::Background(), base::HostFs{});
  ASSERT_TRUE(d.Interfaces.has_value());
  auto lo = std::find_if(d.Interfaces->begin(), d.Interfaces->end(),
                         [](const r::NetworkInterface& i) { return i.Name == "lo"; });
  ASSERT_NE(lo, d.Interfaces->end());
  // The loopback's all-zero hardware address shows as empty, and lo is never chosen as primary.
  EXPECT_EQ(lo->MAC, "");
  EXPECT_NE(d.PrimaryInterface, "lo");
}

}  // namespace
}  // namespace tarnwick::collector
