// DNS test lookups through c-ares, and the resolver's configuration files.
#include "collector/probes/dns.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/round.hpp"
#include "base/strings.hpp"

namespace tarnwick::collector {

namespace {

constexpr std::string_view kNoSuchHost = "no such host";
constexpr std::string_view kContextEnded = "context deadline exceeded";

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Leading decimal digits as resolv.conf option values are read: "3x" is 3, "" is 0, and
// anything huge stops growing at 2^24-1 rather than overflowing.
int leadingNumber(std::string_view s) {
  constexpr int kBig = 0xFFFFFF;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n >= kBig) return kBig;
  }
  return n;
}

std::string_view withoutTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// The canonical text of an IP literal ("::FFFF:1.2.3.4" → "::ffff:1.2.3.4"), an IPv6 zone
// kept as written; nullopt when the text is no IP address.
std::optional<std::string> canonicalIP(std::string_view text) {
  std::string_view zone;
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    zone = text.substr(pct);
    text = text.substr(0, pct);
  }
  std::string addr(text);
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  in6_addr v6{};
  if (zone.empty() && ::inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
    return std::string(::inet_ntop(AF_INET, &v4, buf, sizeof buf));
  }
  if (::inet_pton(AF_INET6, addr.c_str(), &v6) == 1 && zone.size() != 1) {
    return std::string(::inet_ntop(AF_INET6, &v6, buf, sizeof buf)) + std::string(zone);
  }
  return std::nullopt;
}

void initAresOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::ares_library_init(ARES_LIB_INIT_ALL); });
}

// Failures worth another try, as a stub resolver treats them: the server was silent or
// said it could not answer now. A missing name is final, and so is a refusal: nothing
// listens there, and the system's resolvers give up on such a server at once too.
bool retryable(int status) {
  switch (status) {
    case ARES_ETIMEOUT:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ENOTIMP:
    case ARES_EBADRESP:
    case ARES_EFORMERR:
      return true;
    default:
      return false;
  }
}

struct Pending {
  bool done = false;
  int status = ARES_SUCCESS;
  bool refused = false;  // the kernel reported the server's port unreachable
  std::vector<std::string> addresses;
};

// The library's socket calls, made here so that a refusal is seen. A and AAAA go out back
// to back on one socket: the "port unreachable" the first one draws is reported by the
// send of the second, which the library takes as that query's failure alone, leaving the
// other to wait its whole time-out. Sockets are also opened close-on-exec (children started
// by the other schedule must not inherit them) and non-blocking, as the library expects.
ares_socket_t openSocket(int domain, int type, int protocol, void* /*pending*/) {
  return ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}
int closeSocket(ares_socket_t fd, void* /*pending*/) { return ::close(fd); }
int connectSocket(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void* /*pending*/) {
  return ::connect(fd, addr, len);
}
ares_ssize_t receiveFrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                         ares_socklen_t* fromLen, void* pending) {
  const ares_ssize_t n = ::recvfrom(fd, buf, len, flags, from, fromLen);
  if (n < 0 && errno == ECONNREFUSED) static_cast<Pending*>(pending)->refused = true;
  return n;
}
ares_ssize_t sendVector(ares_socket_t fd, const iovec* vec, int count, void* pending) {
  const ares_ssize_t n = ::writev(fd, vec, count);
  if (n < 0 && errno == ECONNREFUSED) static_cast<Pending*>(pending)->refused = true;
  return n;
}
const ares_socket_functions kSocketFunctions = {openSocket, closeSocket, connectSocket, receiveFrom,
                                                sendVector};

void onAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* p = static_cast<Pending*>(arg);
  p->done = true;
  p->status = status;
  if (res == nullptr) return;
  char buf[INET6_ADDRSTRLEN] = {};
  for (auto* n = res->nodes; n != nullptr; n = n->ai_next) {
    const char* text = nullptr;
    if (n->ai_family == AF_INET && n->ai_addr != nullptr) {
      text = ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, buf,
                         sizeof buf);
    } else if (n->ai_family == AF_INET6 && n->ai_addr != nullptr) {
      text = ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, buf,
                         sizeof buf);
    }
    if (text != nullptr) p->addresses.emplace_back(text);
  }
  ::ares_freeaddrinfo(res);
}

// Milliseconds to wait in one poll round: the resolver's next time-out, the context's
// deadline, and a short slice so a cancelled context is noticed soon.
int pollMillis(ares_channel ch, const base::Context& ctx) {
  long long ms = 100;
  timeval tv{};
  if (timeval* t = ::ares_timeout(ch, nullptr, &tv); t != nullptr) {
    // Round up: a wait of a few microseconds must not become a busy loop of zero waits.
    ms = std::min<long long>(ms, t->tv_sec * 1000LL + (t->tv_usec + 999) / 1000);
  }
  if (auto rem = ctx.Remaining()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*rem).count();
    ms = std::min<long long>(ms, left);
  }
  return static_cast<int>(std::max<long long>(ms, 0));
}

// One try of both address queries on a fresh channel whose only server is `server`.
Pending queryOnce(const base::Context& ctx, const ares_addr_port_node& server,
                  const std::string& domain, std::chrono::milliseconds timeout) {
  Pending p;
  ares_options o{};
  // Every setting the library would otherwise take from the host's resolv.conf,
  // environment or nsswitch.conf is given here, so a lookup depends on nothing else.
  // IGNTC keeps a truncated answer instead of retrying over TCP; NOSEARCH and no domains
  // keep the name as it is; NOALIASES ignores HOSTALIASES; "b" asks DNS only, since the
  // hosts file is consulted by the caller.
  o.flags = ARES_FLAG_IGNTC | ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  o.timeout = static_cast<int>(std::clamp<long long>(timeout.count(), 1, INT_MAX));
  o.tries = 1;
  o.ndots = 1;
  o.ndomains = 0;
  o.domains = nullptr;
  char lookups[] = "b";
  o.lookups = lookups;
  o.nsort = 0;
  o.sortlist = nullptr;
  o.nservers = 0;
  o.servers = nullptr;
  const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
                   ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SORTLIST | ARES_OPT_SERVERS;
  ares_channel ch = nullptr;
  if (int rc = ::ares_init_options(&ch, &o, mask); rc != ARES_SUCCESS) {
    p.done = true;
    p.status = rc;
    return p;
  }
  ::ares_set_socket_functions(ch, &kSocketFunctions, &p);
  ares_addr_port_node node = server;
  node.next = nullptr;
  if (int rc = ::ares_set_servers_ports(ch, &node); rc != ARES_SUCCESS) {
    ::ares_destroy(ch);
    p.done = true;
    p.status = rc;
    return p;
  }

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  ::ares_getaddrinfo(ch, domain.c_str(), nullptr, &hints, onAddrInfo, &p);

  while (!p.done) {
    if (ctx.Done() || p.refused) {
      ::ares_cancel(ch);
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ::ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds.push_back(pollfd{socks[i], events, 0});
    }
    timeval tv{};
    if (fds.empty() && ::ares_timeout(ch, nullptr, &tv) == nullptr) break;  // nothing left
    const int ready = ::poll(fds.data(), fds.size(), pollMillis(ch, ctx));
    if (ready < 0 && errno != EINTR) break;
    bool processed = false;
    for (const auto& f : fds) {
      if (f.revents == 0) continue;
      const bool readable = (f.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (f.revents & POLLOUT) != 0;
      ::ares_process_fd(ch, readable ? f.fd : ARES_SOCKET_BAD, writable ? f.fd : ARES_SOCKET_BAD);
      processed = true;
    }
    // Also runs the library's time-outs and retries.
    if (!processed) ::ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  const bool ended = ctx.Done();
  const bool refused = p.refused;
  ::ares_destroy(ch);  // completes anything still pending with ARES_EDESTRUCTION
  if (refused && p.status != ARES_SUCCESS) {
    p.status = ARES_ECONNREFUSED;
    p.addresses.clear();
  } else if (!p.done || p.status == ARES_ECANCELLED || p.status == ARES_EDESTRUCTION) {
    p.done = true;
    p.status = ended ? ARES_ECANCELLED : ARES_ETIMEOUT;
    p.addresses.clear();
  }
  p.done = true;
  return p;
}

DNSLookup failed(std::string_view why) { return DNSLookup{{}, std::string(why)}; }

DNSLookup resolve(const base::Context& ctx, HostsOrder order, std::string_view hostsText,
                  const std::optional<DNSServer>& server, std::string_view domain,
                  const ResolverOptions& opts) {
  if (ctx.Done()) return failed(kContextEnded);
  // Only an IP literal is asked: anything else (a host name, "1.1.1.1:5353") would need
  // another resolver to find the server, so that lookup fails without traffic.
  auto dns = [&] { return server ? LookupDNS(ctx, *server, domain, opts) : failed(kNoSuchHost); };
  auto fromFiles = [&] {
    auto addrs = LookupHostsFile(hostsText, domain);
    return addrs.empty() ? failed(kNoSuchHost) : DNSLookup{std::move(addrs), std::nullopt};
  };
  switch (order) {
    case HostsOrder::kFilesOnly:
      return fromFiles();
    case HostsOrder::kDNSOnly:
      return dns();
    case HostsOrder::kFilesThenDNS: {
      auto local = fromFiles();
      if (!local.Error) return local;
      return dns();
    }
    case HostsOrder::kDNSThenFiles: {
      auto remote = dns();
      if (!remote.Error && !remote.Addresses.empty()) return remote;
      auto local = fromFiles();
      return local.Error ? remote : local;
    }
  }
  return failed(kNoSuchHost);
}

}  // namespace

r::List<std::string> ParseResolvConfServers(std::string_view text) {
  r::List<std::string> servers;
  for (auto raw : base::Split(text, '\n')) {
    auto line = base::TrimSpace(raw);
    if (!hasPrefix(line, "nameserver ")) continue;
    auto f = base::Fields(line);
    if (f.size() < 2) continue;
    if (!servers) servers.emplace();
    servers->emplace_back(f[1]);
  }
  return servers;
}

ResolverOptions ParseResolvConfOptions(std::string_view text) {
  ResolverOptions opts;
  for (auto raw : base::Split(text, '\n')) {
    if (!raw.empty() && (raw.front() == '#' || raw.front() == ';')) continue;
    auto f = base::Fields(raw);
    if (f.empty() || f[0] != "options") continue;
    for (size_t i = 1; i < f.size(); ++i) {
      if (hasPrefix(f[i], "timeout:")) {
        opts.Timeout = std::chrono::seconds(std::max(1, leadingNumber(f[i].substr(8))));
      } else if (hasPrefix(f[i], "attempts:")) {
        opts.Attempts = std::max(1, leadingNumber(f[i].substr(9)));
      }
    }
  }
  return opts;
}

HostsOrder ParseNsswitchHosts(std::optional<std::string_view> text) {
  if (!text) return HostsOrder::kFilesThenDNS;
  std::vector<std::string_view> sources;
  for (auto raw : base::Split(*text, '\n')) {
    auto line = raw.substr(0, raw.find('#'));
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || base::TrimSpace(line.substr(0, colon)) != "hosts") {
      continue;
    }
    // "[NOTFOUND=return]" and the like qualify the source before them; they do not
    // change which source comes first.
    bool inCriteria = false;
    for (auto f : base::Fields(line.substr(colon + 1))) {
      if (inCriteria || f.front() == '[') {
        inCriteria = f.find(']') == std::string_view::npos;
        continue;
      }
      sources.push_back(f);
    }
  }
  bool files = false;
  bool dns = false;
  std::string_view first;
  for (auto s : sources) {
    if (s == "files") {
      files = true;
    } else if (s == "dns") {
      dns = true;
    } else {
      // A source this resolver cannot imitate (mdns, myhostname, resolve): keep the
      // common default rather than guess.
      return HostsOrder::kFilesThenDNS;
    }
    if (first.empty()) first = s;
  }
  if (files && dns) return first == "files" ? HostsOrder::kFilesThenDNS : HostsOrder::kDNSThenFiles;
  if (files) return HostsOrder::kFilesOnly;
  if (dns) return HostsOrder::kDNSOnly;
  return HostsOrder::kFilesThenDNS;
}

std::vector<std::string> LookupHostsFile(std::string_view text, std::string_view name) {
  std::vector<std::string> out;
  const auto want = withoutTrailingDot(name);
  if (want.empty()) return out;
  for (auto raw : base::Split(text, '\n')) {
    auto f = base::Fields(raw.substr(0, raw.find('#')));
    if (f.size() < 2) continue;
    auto addr = canonicalIP(f[0]);
    if (!addr) continue;
    for (size_t i = 1; i < f.size(); ++i) {
      if (base::EqualFold(withoutTrailingDot(f[i]), want)) {
        out.push_back(*addr);
        break;
      }
    }
  }
  return out;
}

std::optional<DNSServer> ParseDNSServer(std::string_view address, uint16_t port) {
  const std::string text(address);
  DNSServer server;
  server.Port = port;
  if (::inet_pton(AF_INET, text.c_str(), server.Address.data()) == 1) {
    server.Family = AF_INET;
  } else if (::inet_pton(AF_INET6, text.c_str(), server.Address.data()) == 1) {
    server.Family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return server;
}

DNSLookup LookupDNS(const base::Context& ctx, const DNSServer& dns, std::string_view domain,
                    const ResolverOptions& opts) {
  ares_addr_port_node server{};
  server.family = dns.Family;
  server.udp_port = dns.Port;
  server.tcp_port = dns.Port;
  if (dns.Family == AF_INET) {
    std::memcpy(&server.addr.addr4, dns.Address.data(), sizeof server.addr.addr4);
  } else {
    std::memcpy(&server.addr.addr6, dns.Address.data(), sizeof server.addr.addr6);
  }

  initAresOnce();
  const std::string name(domain);
  const int attempts = std::max(1, opts.Attempts);
  Pending last;
  for (int i = 0; i < attempts; ++i) {
    if (ctx.Done()) return failed(kContextEnded);
    // A fresh channel per try keeps each try's time-out at the configured value; the
    // library's own retries would double it every round.
    last = queryOnce(ctx, server, name, opts.Timeout);
    if (last.status == ARES_SUCCESS) {
      if (last.addresses.empty()) return failed(kNoSuchHost);
      return DNSLookup{std::move(last.addresses), std::nullopt};
    }
    if (!retryable(last.status)) break;
  }
  if (last.status == ARES_ECANCELLED) return failed(kContextEnded);
  return failed(::ares_strerror(last.status));
}

r::List<std::string> ReadResolvConf(const base::HostFs& host) {
  auto text = host.ReadFile("/etc/resolv.conf");
  if (!text.ok()) return std::nullopt;
  return ParseResolvConfServers(*text);
}

r::DNSData CollectDNS(const base::Context& ctx, const base::HostFs& host,
                      const std::vector<config::DNSTarget>& targets) {
  r::DNSData data;
  auto resolvConf = host.ReadFile("/etc/resolv.conf");
  if (resolvConf.ok()) data.ConfiguredServers = ParseResolvConfServers(*resolvConf);
  data.Tests.emplace();

  const bool any = std::any_of(targets.begin(), targets.end(), [](auto& t) { return t.Enabled; });
  if (!any) return data;

  const ResolverOptions opts = ParseResolvConfOptions(resolvConf.ok() ? *resolvConf : "");
  auto nss = host.ReadFile("/etc/nsswitch.conf");
  const HostsOrder order =
      ParseNsswitchHosts(nss.ok() ? std::optional<std::string_view>(*nss) : std::nullopt);
  std::string hostsText;
  if (order != HostsOrder::kDNSOnly) {
    if (auto h = host.ReadFile("/etc/hosts"); h.ok()) hostsText = std::move(*h);
  }

  for (const auto& t : targets) {
    if (!t.Enabled) continue;
    const std::optional<DNSServer> server = ParseDNSServer(t.Server);
    for (auto domain : kDNSTestDomains) {
      const auto start = std::chrono::steady_clock::now();
      DNSLookup res = resolve(ctx, order, hostsText, server, domain, opts);
      const std::chrono::duration<double, std::milli> took =
          std::chrono::steady_clock::now() - start;
      r::DNSTestResult test;
      test.Server = t.Server;
      test.Domain = std::string(domain);
      test.ResponseTimeMs = base::Round2(took.count());
      test.Resolved = !res.Error && !res.Addresses.empty();
      if (test.Resolved) test.ResolvedIPs = std::move(res.Addresses);
      data.Tests->push_back(std::move(test));
    }
  }
  return data;
}

}  // namespace tarnwick::collector
