// Network interfaces, counters and the connection list.
#include "collector/probes/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "base/strings.hpp"

namespace tarnwick::collector {

base::Result<std::vector<NetDevCounters>> ParseNetDev(std::string_view text) {
  std::vector<NetDevCounters> out;
  auto lines = base::Lines(text);
  // The first two lines of /proc/net/dev are column headers, so a text of two or fewer lines gives
  // an empty list, not an error.
  for (size_t i = 2; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // The last colon is taken, so a name that itself holds a colon keeps it whole, and the
    // counters start right after that colon.
    size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = base::TrimSpace(line.substr(0, colon));
    if (name.empty()) continue;
    auto f = base::Fields(line.substr(colon + 1));
    // Fewer than eleven numbers means even the eleventh, the transmit error count, is missing, so
    // the whole parse fails rather than dropping one line.
    if (f.size() < 11) return base::Error{"net/dev: short line for " + std::string(name), 0};
    // The transmit drop count is the twelfth number; a line that stops at eleven still
    // counts, with no drops.
    uint64_t v[12] = {};
    for (size_t k = 0; k < f.size() && k < 12; ++k) {
      auto n = base::ParseU64(f[k]);
      if (!n) return base::Error{"net/dev: bad number " + std::string(f[k]), 0};
      v[k] = *n;
    }
    // A malformed number further along the line still spoils the whole file.
    for (size_t k = 12; k < f.size(); ++k) {
      if (!base::ParseU64(f[k])) return base::Error{"net/dev: bad number " + std::string(f[k]), 0};
    }
    // Indices 0-3 are receive bytes, packets, errors and drops, and 8-11 are transmit bytes,
    // packets, errors and drops; indices 4-7 are parsed and checked but not kept.
    NetDevCounters c;
    c.Name = std::string(name);
    c.RxBytes = v[0];
    c.RxPackets = v[1];
    c.RxErrors = v[2];
    c.TxBytes = v[8];
    c.TxPackets = v[9];
    c.TxErrors = v[10];
    c.RxDropped = v[3];
    c.TxDropped = v[11];
    out.push_back(std::move(c));
  }
  return out;
}

std::string FormatMAC(const unsigned char* bytes, size_t len) {
  // Any nonzero byte makes a text; with len 0 the loop never runs and the result is "", as for an
  // all-zero address.
  bool nonzero = false;
  for (size_t i = 0; i < len; ++i) nonzero = nonzero || bytes[i] != 0;
  if (!nonzero) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 3);
  for (size_t i = 0; i < len; ++i) {
    if (i > 0) out += ':';
    // High nibble first, then low: byte 0x0a gives "0a", so six bytes give 17 characters, within
    // the len*3 reserved.
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

base::Result<std::vector<InterfaceAddrs>> ReadInterfaceList() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return base::SystemError(errno, "getifaddrs");
  std::vector<InterfaceAddrs> out;
  // getifaddrs yields one entry per address, so a name appears several times; index maps each name
  // to its slot in out, merging entries and keeping the order in which names first appear.
  std::unordered_map<std::string, size_t> index;
  auto entry = [&](const char* name) -> InterfaceAddrs& {
    auto [it, inserted] = index.try_emplace(name, out.size());
    if (inserted) out.push_back(InterfaceAddrs{name, "", false, {}});
    // The reference points into out, and a later push_back may move the elements, so each loop
    // pass fetches it anew and keeps it only for that pass.
    return out[it->second];
  };
  // Every name and address text is copied into strings here, since the list is released by
  // freeifaddrs right after the loop.
  for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    InterfaceAddrs& ifc = entry(a->ifa_name);
    // Up becomes true once any entry of the name carries IFF_UP and is never cleared.
    if ((a->ifa_flags & IFF_UP) != 0) ifc.Up = true;
    // An entry without an address still registers the interface and its up flag.
    if (a->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN];
    switch (a->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // The reported hardware length is clamped to the size of sll_addr, so a larger length
        // cannot read past it.
        size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
        // Only an empty MAC is filled, so the first nonzero link-layer address wins; an all-zero
        // one leaves "" and a later entry may still fill it.
        if (ifc.MAC.empty()) ifc.MAC = FormatMAC(ll->sll_addr, len);
        break;
      }
      case AF_INET: {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        // An address inet_ntop cannot format is skipped; IPv4 and IPv6 texts share one list in
        // getifaddrs order.
        if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) != nullptr) {
          ifc.IPs.emplace_back(buf);
        }
        break;
      }
      case AF_INET6: {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        if (::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) != nullptr) {
          ifc.IPs.emplace_back(buf);
        }
        break;
      }
      default:
        break;
    }
  }
  ::freeifaddrs(head);
  return out;
}

r::NetworkData BuildNetworkData(const std::vector<NetDevCounters>& counters,
                                const std::optional<std::vector<InterfaceAddrs>>& interfaces) {
  r::NetworkData d;
  // Engaged even with no counters, so an empty collection yields an empty interface list rather
  // than an absent one.
  d.Interfaces.emplace();
  // The keys view names stored in *interfaces, which outlives this call; with a duplicate name
  // try_emplace keeps the first.
  std::unordered_map<std::string_view, const InterfaceAddrs*> byName;
  if (interfaces) {
    for (const InterfaceAddrs& i : *interfaces) byName.try_emplace(i.Name, &i);
  }
  uint64_t best = 0;
  for (const NetDevCounters& c : counters) {
    r::NetworkInterface n;
    n.Name = c.Name;
    n.RxBytes = c.RxBytes;
    n.RxPackets = c.RxPackets;
    n.RxErrors = c.RxErrors;
    n.TxBytes = c.TxBytes;
    n.TxPackets = c.TxPackets;
    n.TxErrors = c.TxErrors;
    n.RxDropped = c.RxDropped;
    n.TxDropped = c.TxDropped;
    // A counter line with no matching list entry keeps an empty MAC, IsUp false and default IPs;
    // IPs are copied only when the list has some.
    if (auto it = byName.find(c.Name); it != byName.end()) {
      n.MAC = it->second->MAC;
      n.IsUp = it->second->Up;
      if (!it->second->IPs.empty()) n.IPs = it->second->IPs;
    }
    d.Interfaces->push_back(std::move(n));
    // lo is still listed but adds nothing to the totals or the primary choice.
    if (c.Name == "lo") continue;
    d.TotalRxBytes += c.RxBytes;
    d.TotalTxBytes += c.TxBytes;
    // Both directions count: eth0 with 100+50 and wlan0 with 150+0 both give 150, and the strict >
    // keeps eth0 because it came first. Since best starts at 0, an interface with no traffic never
    // becomes primary.
    const uint64_t traffic = c.RxBytes + c.TxBytes;
    if (traffic > best) {
      best = traffic;
      d.PrimaryInterface = c.Name;
    }
  }
  return d;
}

std::string ConnectionProtocol(const SocketEntry& e) {
  // Unix sockets are labelled by family whatever their type; any type other than stream or
  // datagram gives its decimal number.
  if (e.Family == SocketFamily::kUnix) return "unix";
  if (e.Type == SOCK_STREAM) return "tcp";
  if (e.Type == SOCK_DGRAM) return "udp";
  return std::to_string(e.Type);
}

std::vector<r::ConnectionInfo> BuildConnections(const std::vector<SocketEntry>& entries) {
  std::vector<r::ConnectionInfo> out;
  out.reserve(entries.size());
  for (const SocketEntry& e : entries) {
    r::ConnectionInfo c;
    c.Protocol = ConnectionProtocol(e);
    // The endpoint is the IP text, a colon and the decimal port; no brackets are added around the
    // IP text.
    c.LocalAddress = e.LocalIP + ":" + std::to_string(e.LocalPort);
    c.RemoteAddress = e.RemoteIP + ":" + std::to_string(e.RemotePort);
    c.State = e.State;
    c.PID = e.PID;
    out.push_back(std::move(c));
  }
  return out;
}

r::NetworkData CollectNetwork(const base::Context&, const base::HostFs& host) {
  auto text = host.ReadFile("/proc/net/dev");
  // An unreadable or unparsable /proc/net/dev gives an empty interface list with zero totals, and
  // getifaddrs is then not called at all.
  if (!text.ok()) return BuildNetworkData({}, std::nullopt);
  auto counters = ParseNetDev(*text);
  if (!counters.ok()) return BuildNetworkData({}, std::nullopt);
  std::optional<std::vector<InterfaceAddrs>> interfaces;
  // The kernel's interface list describes the real host only; a fixture root has none.
  if (host.IsRealHost()) {
    // A failing getifaddrs leaves interfaces nullopt, so the counters are still reported, only
    // without MAC, up flag or addresses.
    if (auto list = ReadInterfaceList(); list.ok()) interfaces = std::move(*list);
  }
  return BuildNetworkData(*counters, interfaces);
}

namespace {

template <class Read>
r::ConnectionsData connectionsFrom(Read read) {
  r::ConnectionsData res;
  // Engaged up front, so a failed read returns an empty list with Total 0 rather than an absent
  // list.
  res.Connections.emplace();
  auto entries = read();
  if (!entries.ok()) return res;
  res.Connections = BuildConnections(*entries);
  // Total is the entry count narrowed to int32_t.
  res.Total = static_cast<int32_t>(res.Connections->size());
  return res;
}

}  // namespace

r::ConnectionsData CollectConnections(const base::Context& ctx, const base::HostFs& host) {
  return connectionsFrom([&] { return ReadSockets(ctx, host, kSocketAll); });
}

r::ConnectionsData CollectConnections(const base::Context& ctx, const base::HostFs& host,
                                      SocketOwnerCache& owners, const ProcessIds& pids) {
  // The assembly is the same as in the overload above; only the read differs, reusing owners kept
  // across calls and the pids already listed.
  return connectionsFrom([&] { return ReadSockets(ctx, host, kSocketAll, owners, pids); });
}

}  // namespace tarnwick::collector
