/*
 * Tests for the DNS probe in two groups. The first feeds text to the pure parsers for resolv.conf
 * servers and options, nsswitch host order, the hosts file and server literals. The second runs
 * real lookups on loopback: a dnsmasq child process answering fixed records, a UDP socket that
 * never replies, and an address where nothing listens. Addresses are derived from the process id
 * so that parallel test processes do not collide on port 53. Live suites skip when dnsmasq is
 * absent or no address can be bound.
 */
#include "collector/probes/dns.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

using namespace std::chrono_literals;
using namespace tarnwick;
using collector::HostsOrder;
using collector::ResolverOptions;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// posix_spawn below passes the current environment to dnsmasq through this.
extern char** environ;

namespace {

// Root directory of the fixture host trees, supplied at build time.
const std::string kFixtures = TARNWICK_FIXTURES;

// ---------------------------------------------------------------------------------------
// Pure parsers

struct ServersCase {
  std::string name;
  std::string text;
  std::optional<std::vector<std::string>> want;
};

// Each case in the table below names its own test through the lambda passed at instantiation.
class ResolvConfServers : public ::testing::TestWithParam<ServersCase> {};

TEST_P(ResolvConfServers, Parse) {
  EXPECT_EQ(collector::ParseResolvConfServers(GetParam().text), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResolvConfServers,
    ::testing::Values(
        ServersCase{"trailing_comment", "nameserver 10.0.0.1 # office\n",
                    std::vector<std::string>{"10.0.0.1"}},
        ServersCase{"tab_after_keyword", "nameserver\t10.0.0.1\n", std::nullopt},
        ServersCase{"commented_out", "# nameserver 10.0.0.1\n;nameserver 10.0.0.2\n", std::nullopt},
        ServersCase{"no_lines", "", std::nullopt},
        ServersCase{"keyword_alone", "nameserver \n", std::nullopt},
        ServersCase{"order_indent_and_crlf",
                    "search example.test\nnameserver 10.0.0.2\r\n  nameserver   2001:db8::53  \n",
                    std::vector<std::string>{"10.0.0.2", "2001:db8::53"}}),
    [](const ::testing::TestParamInfo<ServersCase>& p) { return p.param.name; });

struct OptionsCase {
  std::string name;
  std::string text;
  std::chrono::milliseconds wantTimeout;
  int wantAttempts;
};

class ResolvConfOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(ResolvConfOptions, Parse) {
  auto o = collector::ParseResolvConfOptions(GetParam().text);
  EXPECT_EQ(o.Timeout, GetParam().wantTimeout);
  EXPECT_EQ(o.Attempts, GetParam().wantAttempts);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResolvConfOptions,
    ::testing::Values(
        OptionsCase{"defaults", "nameserver 10.0.0.1\n", 5000ms, 2},
        OptionsCase{"both", "options timeout:1 attempts:3\n", 1000ms, 3},
        OptionsCase{"below_one", "options timeout:0 attempts:0\n", 1000ms, 1},
        OptionsCase{"later_lines_win", "options rotate timeout:2\n  options attempts:4 timeout:3\n",
                    3000ms, 4},
        OptionsCase{"commented", "#options timeout:9\n;options attempts:9\n", 5000ms, 2},
        OptionsCase{"trailing_junk", "options timeout:3x attempts:\n", 3000ms, 1}),
    [](const ::testing::TestParamInfo<OptionsCase>& p) { return p.param.name; });

struct NssCase {
  std::string name;
  std::optional<std::string> text;
  HostsOrder want;
};

class NsswitchHosts : public ::testing::TestWithParam<NssCase> {};

TEST_P(NsswitchHosts, Order) {
  // An absent file (nullopt) is passed through rather than read as empty text.
  const auto& t = GetParam().text;
  EXPECT_EQ(collector::ParseNsswitchHosts(t ? std::optional<std::string_view>(*t) : std::nullopt),
            GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NsswitchHosts,
    ::testing::Values(
        NssCase{"missing_file", std::nullopt, HostsOrder::kFilesThenDNS},
        NssCase{"no_hosts_line", "passwd: files\n", HostsOrder::kFilesThenDNS},
        NssCase{"files_dns", "hosts:          files dns\n", HostsOrder::kFilesThenDNS},
        NssCase{"dns_files", "hosts: dns [!UNAVAIL=return] files\n", HostsOrder::kDNSThenFiles},
        NssCase{"dns_only", "hosts: dns # resolver only\n", HostsOrder::kDNSOnly},
        NssCase{"files_only", "#hosts: dns\nhosts: files\n", HostsOrder::kFilesOnly},
        NssCase{"spaced_criteria", "hosts: dns [NOTFOUND=return UNAVAIL=continue] files\n",
                HostsOrder::kDNSThenFiles},
        NssCase{"unknown_source", "hosts: files mdns4_minimal [NOTFOUND=return] dns\n",
                HostsOrder::kFilesThenDNS}),
    [](const ::testing::TestParamInfo<NssCase>& p) { return p.param.name; });

TEST(HostsFile, Lookup) {
  const std::string text =
      "127.0.0.1 localhost\n"
      "198.51.100.1 Example.TEST alias\n"
      "#198.51.100.2 example.test\n"
      "not-an-ip example.test\n"
      "::FFFF:198.51.100.3 other example.test. # pinned\n"
      "fe80::1%lo example.test\n"
      "198.51.100.4 unrelated # example.test\n";
  struct Case {
    std::string name;
    std::vector<std::string> want;
  };
  // Names match case-insensitively and ignore a trailing dot. Addresses come out in file order,
  // IPv6 in lower case with any zone kept. Commented lines, lines whose first field is not an
  // address, and names after a # are skipped. An empty name matches nothing.
  for (const auto& c : std::vector<Case>{
           {"example.test", {"198.51.100.1", "::ffff:198.51.100.3", "fe80::1%lo"}},
           {"EXAMPLE.test.", {"198.51.100.1", "::ffff:198.51.100.3", "fe80::1%lo"}},
           {"alias", {"198.51.100.1"}},
           {"missing.test", {}},
           {"", {}},
       }) {
    EXPECT_EQ(collector::LookupHostsFile(text, c.name), c.want) << c.name;
  }
}

TEST(ParseDNSServer, OnlyIPLiteralsAreServers) {
  // Anything else is never asked: finding it would take another resolver.
  const struct {
    std::string server;
    // Family 0 means the parser returned nothing.
    int family;  // 0: not a server
  } cases[] = {
      {"198.51.100.53", AF_INET},
      {"2001:db8::53", AF_INET6},
      {"::1", AF_INET6},
      {"1.1.1.1:5353", 0},
      {"dns.example", 0},
      {"[::1]", 0},
      {"", 0},
      {"fe80::1%eth0", 0},
      {" 1.1.1.1", 0},
  };
  for (const auto& c : cases) {
    const auto got = collector::ParseDNSServer(c.server);
    EXPECT_EQ(got ? got->Family : 0, c.family) << c.server;
    if (got) {
      // Without an explicit port every server uses 53.
      EXPECT_EQ(got->Port, 53) << c.server;
    }
  }
  const auto v4 = collector::ParseDNSServer("198.51.100.53", 5353);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->Port, 5353);
  // Address holds the address bytes in network order, so the first four of an IPv4 server read
  // 198, 51, 100, 53.
  EXPECT_EQ(std::vector<int>(v4->Address.begin(), v4->Address.begin() + 4),
            (std::vector<int>{198, 51, 100, 53}));
}

TEST(ReadResolvConf, ThroughTheHostRoot) {
  // Files are read under the given root rather than from the machine's /etc.
  EXPECT_EQ(collector::ReadResolvConf(base::HostFs(kFixtures + "/dns-files-first")),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.4"}));
  // A resolv.conf with no nameserver line and a root without the file both give nullopt.
  EXPECT_EQ(collector::ReadResolvConf(base::HostFs(kFixtures + "/dns-no-servers")), std::nullopt);
  EXPECT_EQ(collector::ReadResolvConf(base::HostFs(kFixtures + "/no-such-root")), std::nullopt);
}

TEST(CollectDNS, NoEnabledTargets) {
  auto d = collector::CollectDNS(base::Context::Background(),
                                 base::HostFs(kFixtures + "/dns-files-first"),
                                 {{"off", "127.0.0.1", false}});
  // An empty but present list, so nothing is serialized as null.
  ASSERT_TRUE(d.Tests.has_value()) << "tests must be [] rather than null";
  EXPECT_TRUE(d.Tests->empty());
  // Configured servers are still reported when nothing is tested.
  EXPECT_EQ(d.ConfiguredServers, (std::vector<std::string>{"10.0.0.1", "10.0.0.4"}));
}

// ---------------------------------------------------------------------------------------
// Against real sockets, all on loopback.

// A loopback address that no other living process picks: the pid (below 2^22) spread over
// the last 22 bits, and `role` (1 to 3) keeping this process's own servers apart. A retry
// (attempt > 0) only moves away from a stranger already holding the address.
std::string loopbackAddress(int role, int attempt = 0) {
  // Example: pid 70000 (0x11170) with role 1 gives 127.65.17.112. The second octet is 64 + 1, the
  // third is 0x11 and the last is 0x70. Role 3 tops out at 255 in the second octet.
  const auto pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(64 * role + ((pid >> 16) & 63)) + "." +
         std::to_string((pid >> 8) & 255) + "." + std::to_string((pid + attempt) & 255);
}

// A UDP socket that takes queries and never answers.
class SilentServer {
 public:
  // Binds `ip`:`port` (port 0 picks a free one).
  SilentServer(const std::string& ip, int port) {
    // A failed socket or bind is recorded in bound_ rather than thrown, so callers can try another
    // address.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  [[nodiscard]] bool Bound() const { return bound_; }
  // Datagrams waiting in the socket (each one query), drained.
  int Drain() {
    int n = 0;
    char buf[1500];
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// A dnsmasq that knows the two test domains (A and AAAA), answers "no such name" for
// nx.test and knows nothing else. Stopped on destruction.
class Dnsmasq {
 public:
  Dnsmasq(const std::string& listen, int port) : listen_(listen), port_(port) {
    std::vector<std::string> args = {"dnsmasq",
                                     "-k",
                                     "--conf-file=/dev/null",
                                     "--pid-file=",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--bind-interfaces",
                                     "--listen-address=" + listen,
                                     "--port=" + std::to_string(port),
                                     "--host-record=google.com,198.51.100.10,2001:db8::10",
                                     "--host-record=cloudflare.com,198.51.100.20,2001:db8::20",
                                     "--address=/nx.test/",
                                     "--log-facility=/dev/null"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // On a spawn failure pid_ is reset, which leaves Ready() false and makes the destructor do
    // nothing.
    if (::posix_spawn(&pid_, "/usr/sbin/dnsmasq", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    // Ready once it answers; gone when it could not bind.
    for (int i = 0; i < 100 && running(); ++i) {
      auto r = collector::LookupDNS(base::Context::Background(), Server(), "google.com",
                                    ResolverOptions{200ms, 1});
      if (!r.Error) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting after SIGTERM reaps the child, so no zombie is left behind.
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  [[nodiscard]] bool Ready() const { return ready_; }
  [[nodiscard]] collector::DNSServer Server() const {
    // Dereferenced without a check: listen_ must be an IP literal, or this fails.
    return *collector::ParseDNSServer(listen_, static_cast<uint16_t>(port_));
  }

 private:
  // A non-blocking waitpid reaps a child that has already exited and marks it gone, so the
  // destructor does not signal a reused pid.
  bool running() {
    int st = 0;
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  std::string listen_;
  int port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

class LiveDNS : public ::testing::Test {
 protected:
  // One dnsmasq serves the whole suite. Without the binary, server_ stays null and every test
  // skips in SetUp.
  static void SetUpTestSuite() {
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0) return;
    for (int n = 0; n < 5 && !server_; ++n) {
      // Each retry moves the last octet by one, up to five addresses, in case a stranger already
      // holds port 53 there.
      auto s = std::make_unique<Dnsmasq>(loopbackAddress(1, n), 53);
      if (s->Ready()) {
        server_ = std::move(s);
        // address_ is set only together with server_, so tests that run always find both.
        address_ = loopbackAddress(1, n);
      }
    }
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "no dnsmasq could be started on loopback";
  }
  static std::unique_ptr<Dnsmasq> server_;
  static std::string address_;
};

std::unique_ptr<Dnsmasq> LiveDNS::server_;
std::string LiveDNS::address_;

TEST_F(LiveDNS, LookupGivesBothFamilies) {
  auto r = collector::LookupDNS(base::Context::Background(), *collector::ParseDNSServer(address_),
                                "google.com", ResolverOptions{1s, 1});
  EXPECT_EQ(r.Error, std::nullopt);
  EXPECT_THAT(r.Addresses, UnorderedElementsAre("198.51.100.10", "2001:db8::10"));
}

TEST_F(LiveDNS, UnknownNameFails) {
  auto r = collector::LookupDNS(base::Context::Background(), *collector::ParseDNSServer(address_),
                                "nx.test", ResolverOptions{1s, 2});
  EXPECT_TRUE(r.Error.has_value());
  EXPECT_TRUE(r.Addresses.empty());
}

TEST_F(LiveDNS, IPv6Server) {
  // Port 53 on ::1 may belong to someone else, so this one listens on a free port.
  int port = 0;
  {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin6_port);
    }
    ::close(fd);
  }
  if (port == 0) GTEST_SKIP() << "no IPv6 loopback";
  Dnsmasq v6("::1", port);
  if (!v6.Ready()) GTEST_SKIP() << "dnsmasq could not listen on ::1";
  auto r = collector::LookupDNS(base::Context::Background(), v6.Server(), "cloudflare.com",
                                ResolverOptions{1s, 1});
  EXPECT_EQ(r.Error, std::nullopt);
  EXPECT_THAT(r.Addresses, UnorderedElementsAre("198.51.100.20", "2001:db8::20"));
}

TEST_F(LiveDNS, DNSOnlyOrderIgnoresTheHostsFile) {
  auto d =
      collector::CollectDNS(base::Context::Background(), base::HostFs(kFixtures + "/dns-dns-only"),
                            {{"local", address_, true}, {"off", "127.0.0.1", false}});
  // These come from the fixture's resolv.conf, not from the targets.
  EXPECT_EQ(d.ConfiguredServers, (std::vector<std::string>{"127.0.0.53", "::1"}));
  ASSERT_EQ(d.Tests->size(), 2u);
  const auto& g = (*d.Tests)[0];
  const auto& c = (*d.Tests)[1];
  EXPECT_EQ(g.Server, address_);
  EXPECT_EQ(g.Domain, "google.com");
  EXPECT_EQ(c.Domain, "cloudflare.com");
  EXPECT_TRUE(g.Resolved);
  EXPECT_TRUE(c.Resolved);
  ASSERT_TRUE(g.ResolvedIPs.has_value());
  // The answers are dnsmasq's records, so the DNS-only fixture's order kept the hosts file out.
  EXPECT_THAT(*g.ResolvedIPs, UnorderedElementsAre("198.51.100.10", "2001:db8::10"));
  EXPECT_THAT(*c.ResolvedIPs, UnorderedElementsAre("198.51.100.20", "2001:db8::20"));
  EXPECT_GE(g.ResponseTimeMs, 0);
}

TEST_F(LiveDNS, FilesFirstOrderTakesTheHostsFile) {
  auto d = collector::CollectDNS(base::Context::Background(),
                                 base::HostFs(kFixtures + "/dns-files-first"),
                                 {{"local", address_, true}});
  ASSERT_EQ(d.Tests->size(), 2u);
  EXPECT_THAT((*d.Tests)[0].ResolvedIPs.value_or(std::vector<std::string>{}),
              UnorderedElementsAre("198.51.100.10", "2001:db8::10"));
  // cloudflare.com is expected from the fixture's hosts file, while google.com still comes from
  // dnsmasq.
  EXPECT_THAT((*d.Tests)[1].ResolvedIPs.value_or(std::vector<std::string>{}),
              ElementsAre("198.51.100.99"));
}

TEST_F(LiveDNS, EndedContextFailsEveryLookupAtOnce) {
  // A zero timeout means the context has already ended before any query is sent.
  auto ctx = base::Context::Background().WithTimeout(0ms);
  auto d = collector::CollectDNS(ctx, base::HostFs(kFixtures + "/dns-dns-only"),
                                 {{"a", address_, true}, {"b", address_, true}});
  // Two targets times two domains give four entries, each failed and without an address list.
  ASSERT_EQ(d.Tests->size(), 4u);
  for (const auto& t : *d.Tests) {
    EXPECT_FALSE(t.Resolved);
    EXPECT_FALSE(t.ResolvedIPs.has_value());
  }
}

class SilentDNS : public ::testing::Test {
 protected:
  // Unlike LiveDNS this is per test, so each test drains a fresh socket. Role 2 keeps it apart
  // from the dnsmasq addresses.
  void SetUp() override {
    for (int n = 0; n < 5 && !server_; ++n) {
      auto s = std::make_unique<SilentServer>(loopbackAddress(2, n), 53);
      if (s->Bound()) {
        server_ = std::move(s);
        address_ = loopbackAddress(2, n);
      }
    }
    if (!server_) GTEST_SKIP() << "no loopback address free for port 53";
  }
  std::unique_ptr<SilentServer> server_;
  std::string address_;
};

TEST_F(SilentDNS, EveryAttemptWaitsOneTimeOut) {
  auto start = std::chrono::steady_clock::now();
  auto r = collector::LookupDNS(base::Context::Background(), *collector::ParseDNSServer(address_),
                                "google.com", ResolverOptions{200ms, 2});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.Error.has_value());
  EXPECT_TRUE(r.Addresses.empty());
  // Two attempts, each an A and an AAAA question, all over UDP to this server.
  EXPECT_EQ(server_->Drain(), 4);
  EXPECT_GE(took, 390ms);
  EXPECT_LT(took, 10s);
}

TEST_F(SilentDNS, ContextDeadlineCutsTheWaitShort) {
  auto ctx = base::Context::Background().WithTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = collector::LookupDNS(ctx, *collector::ParseDNSServer(address_), "google.com",
                                ResolverOptions{5s, 2});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(r.Error, std::optional<std::string>("context deadline exceeded"));
}

TEST_F(SilentDNS, UnansweredRefusedAndUndialledTargets) {
  // resolv.conf here sets timeout:1 attempts:1 and names no server.
  const std::string refused = loopbackAddress(3);  // nothing listens there
  // The timeout and attempts from the fixture's resolv.conf apply to every target here.
  auto d = collector::CollectDNS(
      base::Context::Background(), base::HostFs(kFixtures + "/dns-no-servers"),
      {{"silent", address_, true}, {"refused", refused, true}, {"port", "1.1.1.1:5353", true}});
  EXPECT_EQ(d.ConfiguredServers, std::nullopt);
  // Three targets times two domains give six entries, in target order: 0 and 1 silent, 2 and 3
  // refused, 4 and 5 the port form.
  ASSERT_EQ(d.Tests->size(), 6u);
  for (const auto& t : *d.Tests) {
    EXPECT_FALSE(t.Resolved) << t.Server << " " << t.Domain;
    EXPECT_FALSE(t.ResolvedIPs.has_value());
  }
  EXPECT_EQ((*d.Tests)[0].Server, address_);
  EXPECT_EQ((*d.Tests)[2].Server, refused);
  EXPECT_EQ((*d.Tests)[4].Server, "1.1.1.1:5353");
  EXPECT_EQ((*d.Tests)[5].Domain, "cloudflare.com");
  // The silent server costs one full time-out per domain.
  EXPECT_GE((*d.Tests)[0].ResponseTimeMs, 990);
  EXPECT_GE((*d.Tests)[1].ResponseTimeMs, 990);
  // One attempt for each of two domains, with an A and an AAAA question each, gives four
  // datagrams.
  EXPECT_EQ(server_->Drain(), 4);
}

}  // namespace

namespace {

TEST(RefusedDNS, FailsAtOnceWithoutWaitingForTimeOuts) {
  // Nothing listens on port 53 there: the kernel answers "port unreachable" at once.
  const std::string refused = loopbackAddress(3, 7);
  const auto start = std::chrono::steady_clock::now();
  auto r = collector::LookupDNS(base::Context::Background(), *collector::ParseDNSServer(refused),
                                "google.com", ResolverOptions{5s, 2});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.Error.has_value());
  EXPECT_TRUE(r.Addresses.empty());
  // Far under one 5 s timeout: the refusal ends the lookup without waiting.
  EXPECT_LT(took, 1s);
}

}  // namespace
