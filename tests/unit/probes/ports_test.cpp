/*
 * Checks how the ports probe turns socket tables into one status per monitored port.
 * BuildListenerTable reduces TCP and UDP socket lists to one owner per "protocol:port" key,
 * EvaluatePorts looks each configured port up in such a table, and CollectPorts does both from a
 * host filesystem root: a fixture tree, a missing root or the real host. The last test opens
 * loopback sockets in this process and expects to find them on the real host.
 */
#include "collector/probes/ports.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "records/json.hpp"

namespace tarnwick::collector {
namespace {

// Fixture root whose socket tables and process entries the expected JSON below reflects.
const base::HostFs kNetHost{TARNWICK_FIXTURES "/net-host"};

// Port numbers are int64_t in the config entry, while socket entries carry uint32_t ports.
config::MonitoredPort port(const char* name, int64_t number, const char* protocol,
                           bool enabled = true) {
  return config::MonitoredPort{name, number, protocol, enabled};
}

SocketEntry sock(int type, uint32_t localPort, const char* state, int32_t pid) {
  SocketEntry e;
  e.Type = type;
  e.LocalIP = "0.0.0.0";
  e.LocalPort = localPort;
  e.State = state;
  e.PID = pid;
  return e;
}

TEST(PortsTest, ListenerTableRules) {
  struct Case {
    const char* name;
    std::optional<std::vector<SocketEntry>> tcp, udp;
    ListenerTable want;
  };
  // Keys read "tcp:PORT" or "udp:PORT" and map to the owning PID with an empty second member. TCP
  // keeps LISTEN sockets only, compared after upper-casing the state, and a later listener on the
  // same port replaces an earlier one (PID 3 beats 1); UDP keeps every socket whatever its state,
  // and the first per port stays (PID 0 beats 7 on port 53). A table that couldn't be read, passed
  // as nullopt, adds nothing.
  const Case cases[] = {
      {"only listening TCP sockets, the last one wins",
       std::vector<SocketEntry>{
           sock(SOCK_STREAM, 22, "LISTEN", 1), sock(SOCK_STREAM, 22, "ESTABLISHED", 2),
           sock(SOCK_STREAM, 22, "LISTEN", 3), sock(SOCK_STREAM, 80, "TIME_WAIT", 4)},
       std::nullopt,
       {{"tcp:22", {3, ""}}}},
      {"state compared in upper case",
       std::vector<SocketEntry>{sock(SOCK_STREAM, 8080, "listen", 9)},
       std::nullopt,
       {{"tcp:8080", {9, ""}}}},
      {"every UDP socket, the first one wins",
       std::nullopt,
       std::vector<SocketEntry>{sock(SOCK_DGRAM, 53, "NONE", 0), sock(SOCK_DGRAM, 53, "NONE", 7),
                                sock(SOCK_DGRAM, 40000, "NONE", 8)},
       {{"udp:53", {0, ""}}, {"udp:40000", {8, ""}}}},
      {"unreadable tables make no entries", std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildListenerTable(c.tcp, c.udp), c.want) << c.name;
}

// The protocol is matched in any letter case, yet each record echoes the protocol as configured,
// and records keep the order of the port list. Several entries for one port each get their own
// record, a disabled port reads "disabled" and not listening, and a protocol other than tcp or udp
// reads closed. A listener whose owner isn't known stays open with null pid and process_name.
TEST(PortsTest, AnswersFromTheFixtureSocketTable) {
  const std::vector<config::MonitoredPort> ports = {
      port("SSH", 22, "tcp"),        port("SSH caps", 22, "TCP"),
      port("SSH again", 22, "tcp"),  port("Web", 80, "tcp"),
      port("Proxy", 8080, "tcp"),    port("DNS", 53, "udp"),
      port("Client", 40000, "UDP"),  port("Nothing", 22, "udp"),
      port("Off", 22, "tcp", false), port("Other protocol", 22, "sctp"),
  };
  auto got = CollectPorts(base::Context::Background(), kNetHost, ports);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(
      records::ToJson(*got),
      "["
      R"({"name":"SSH","port":22,"protocol":"tcp","enabled":true,"status":"open","listening":true,"process_name":"sshd","pid":200},)"
      R"({"name":"SSH caps","port":22,"protocol":"TCP","enabled":true,"status":"open","listening":true,"process_name":"sshd","pid":200},)"
      R"({"name":"SSH again","port":22,"protocol":"tcp","enabled":true,"status":"open","listening":true,"process_name":"sshd","pid":200},)"
      R"({"name":"Web","port":80,"protocol":"tcp","enabled":true,"status":"open","listening":true,"process_name":null,"pid":null},)"
      R"({"name":"Proxy","port":8080,"protocol":"tcp","enabled":true,"status":"closed","listening":false,"process_name":null,"pid":null},)"
      R"({"name":"DNS","port":53,"protocol":"udp","enabled":true,"status":"open","listening":true,"process_name":"dnsmasq","pid":300},)"
      R"({"name":"Client","port":40000,"protocol":"UDP","enabled":true,"status":"open","listening":true,"process_name":null,"pid":null},)"
      R"({"name":"Nothing","port":22,"protocol":"udp","enabled":true,"status":"closed","listening":false,"process_name":null,"pid":null},)"
      R"({"name":"Off","port":22,"protocol":"tcp","enabled":false,"status":"disabled","listening":false,"process_name":null,"pid":null},)"
      R"({"name":"Other protocol","port":22,"protocol":"sctp","enabled":true,"status":"closed","listening":false,"process_name":null,"pid":null})"
      "]");
}

// A PID whose name is empty in the table still appears on the record, with ProcessName left absent
// rather than set to an empty string.
TEST(PortsTest, UnknownOwnerNameKeepsThePid) {
  ListenerTable table = {{"tcp:9000", {4242, ""}}};
  auto got = EvaluatePorts(table, {port("App", 9000, "tcp")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Status, "open");
  EXPECT_EQ(got[0].PID, 4242);
  EXPECT_FALSE(got[0].ProcessName.has_value());
}

// With no readable socket table the result is still a list: enabled ports read closed, disabled
// ones keep "disabled", and an empty port list yields an empty list, not nullopt.
TEST(PortsTest, UnreadableSocketTableClosesEveryEnabledPort) {
  auto got = CollectPorts(base::Context::Background(), base::HostFs{"/nonexistent"},
                          {port("SSH", 22, "tcp"), port("Off", 22, "tcp", false)});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Status, "closed");
  EXPECT_EQ((*got)[1].Status, "disabled");
  EXPECT_TRUE(CollectPorts(base::Context::Background(), kNetHost, {})->empty());
}

// A loopback socket of this test process; closed on destruction.
class LoopbackSocket {
 public:
  // The zeroed address leaves sin_port 0, so bind takes a free port the kernel chooses, which
  // getsockname then reads back; SOCK_CLOEXEC keeps the descriptor out of programs exec'd by child
  // processes.
  LoopbackSocket(int type, bool listen) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listen) {
      // Only a listen call moves a TCP socket into LISTEN, which decides open or closed for TCP
      // below.
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackSocket() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The bound-only TCP socket never reaches LISTEN, so it reads closed with no owner, while the
// bound UDP socket counts as open because every UDP socket is kept; both open ports belong to this
// process, named probes_test after the test binary.
TEST(PortsTest, SeesListenersOfThisProcessOnTheRealHost) {
  LoopbackSocket listener(SOCK_STREAM, true);
  LoopbackSocket boundOnly(SOCK_STREAM, false);  // holds a port without listening on it
  LoopbackSocket udp(SOCK_DGRAM, false);
  auto got = CollectPorts(
      base::Context::Background(), base::HostFs{},
      {port("Listener", listener.Port(), "TCP"), port("Bound only", boundOnly.Port(), "tcp"),
       port("Datagram", udp.Port(), "udp"), port("Off", listener.Port(), "tcp", false)});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 4u);
  const r::PortInfo& open = (*got)[0];
  EXPECT_EQ(open.Status, "open");
  EXPECT_TRUE(open.Listening);
  EXPECT_EQ(open.Protocol, "TCP");
  EXPECT_EQ(open.PID, ::getpid());
  EXPECT_EQ(open.ProcessName, "probes_test");
  EXPECT_EQ((*got)[1].Status, "closed");
  EXPECT_FALSE((*got)[1].PID.has_value());
  EXPECT_FALSE((*got)[1].ProcessName.has_value());
  EXPECT_EQ((*got)[2].Status, "open");
  EXPECT_EQ((*got)[2].PID, ::getpid());
  EXPECT_EQ((*got)[3].Status, "disabled");
}

}  // namespace
}  // namespace tarnwick::collector
