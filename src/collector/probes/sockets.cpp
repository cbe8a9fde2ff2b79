// The socket tables and their owning processes.
#include "collector/probes/sockets.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/strings.hpp"
#include "base/unique_fd.hpp"
#include "collector/probes/proc_files.hpp"

namespace tarnwick::collector {

namespace {

// Splits "ADDR:PORT" and decodes both halves.
bool decodeEndpoint(std::string_view field, std::string& ip, uint32_t& port) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  auto p = base::ParseU64(field.substr(colon + 1), 16);
  if (!p || *p > 0xffff) return false;
  if (!DecodeProcNetAddress(field.substr(0, colon), ip)) return false;
  port = static_cast<uint32_t>(*p);
  return true;
}

// An address in network byte order as the socket table writes it: dotted IPv4, IPv4-mapped
// IPv6 dotted too, other IPv6 in its shortest form.
bool formatAddress(const unsigned char* bytes, bool v6, std::string& out) {
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!v6 || std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    // Dotted quads written here: inet_ntop formats them through sprintf, and every socket
    // of every collection has two addresses.
    const unsigned char* q = v6 ? bytes + 12 : bytes;
    char buf[16];
    char* p = buf;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) *p++ = '.';
      p = std::to_chars(p, buf + sizeof buf, q[i]).ptr;
    }
    out.assign(buf, p);
    return true;
  }
  char buf[INET6_ADDRSTRLEN];
  const char* text = ::inet_ntop(AF_INET6, bytes, buf, sizeof buf);
  if (text == nullptr) return false;
  out = text;
  return true;
}

std::string_view skipHeader(std::string_view text) {
  size_t nl = text.find('\n');
  return nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
}

}  // namespace

bool DecodeProcNetAddress(std::string_view hex, std::string& out) {
  if (hex.size() != 8 && hex.size() != 32) return false;
  std::array<unsigned char, 16> bytes{};
  const size_t words = hex.size() / 8;
  for (size_t i = 0; i < words; ++i) {
    auto w = base::ParseU64(hex.substr(i * 8, 8), 16);
    if (!w) return false;
    // The kernel prints each 32-bit word as it sits in memory, i.e. in host byte order.
    const auto word = static_cast<uint32_t>(*w);
    std::memcpy(bytes.data() + i * 4, &word, 4);
  }
  return formatAddress(bytes.data(), words == 4, out);
}

namespace {

std::string_view tcpStateName(uint64_t code) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "",          "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
      "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING"};
  if (code == 0 || code >= kNames.size()) return "";
  return kNames[code];
}

}  // namespace

std::string_view TcpStateName(std::string_view code) {
  // Only the two-digit upper-case codes the kernel prints are known.
  if (code.size() != 2) return "";
  for (char c : code) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return "";
  }
  auto v = base::ParseU64(code, 16);
  return v ? tcpStateName(*v) : "";
}

namespace {

// Sends `ask` (a netlink message of `size` bytes) on `fd` and appends the inet sockets the
// dump answers to `v4` and `v6` as entries of `type`: TCP state names for SOCK_STREAM,
// "NONE" for the others as the UDP files read. False when the kernel refuses the request or
// the answer is cut.
bool dumpInetDiag(int fd, const void* ask, size_t size, int type, std::vector<SocketEntry>& v4,
                  std::vector<SocketEntry>& v6) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, ask, size, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(size)) {
    return false;
  }
  // 64 KiB, aligned for the message headers, and not cleared first: recv fills what is read.
  constexpr size_t kWords = 16 * 1024;
  const auto buf = std::make_unique_for_overwrite<uint32_t[]>(kWords);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.get(), kWords * sizeof(uint32_t), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.get()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_family != AF_INET && m->idiag_family != AF_INET6) continue;
      const bool inet6 = m->idiag_family == AF_INET6;
      SocketEntry e;
      e.Family = inet6 ? SocketFamily::kInet6 : SocketFamily::kInet;
      e.Type = type;
      if (!formatAddress(reinterpret_cast<const unsigned char*>(m->id.idiag_src), inet6,
                         e.LocalIP) ||
          !formatAddress(reinterpret_cast<const unsigned char*>(m->id.idiag_dst), inet6,
                         e.RemoteIP)) {
        continue;
      }
      e.LocalPort = ntohs(m->id.idiag_sport);
      e.RemotePort = ntohs(m->id.idiag_dport);
      e.State = type == SOCK_STREAM ? std::string(tcpStateName(m->idiag_state)) : "NONE";
      e.Inode = m->idiag_inode;
      (inet6 ? v6 : v4).push_back(std::move(e));
    }
  }
}

std::vector<SocketEntry> joined(std::vector<SocketEntry> v4, std::vector<SocketEntry>& v6) {
  v4.insert(v4.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
  return v4;
}

}  // namespace

std::optional<std::vector<SocketEntry>> DumpTcpSockets() {
  const base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_INET_DIAG));
  if (!fd) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = TCPDIAG_GETSOCK;  // this first form dumps both families at once
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.header.nlmsg_seq = 1;
  ask.request.idiag_family = AF_INET;
  // Every state; bound but inactive sockets (state 13) are not in the files and would cost
  // a walk of another table.
  ask.request.idiag_states = ~(1u << 13);
  std::vector<SocketEntry> v4, v6;
  if (!dumpInetDiag(fd.Get(), &ask, sizeof ask, SOCK_STREAM, v4, v6)) return std::nullopt;
  return joined(std::move(v4), v6);
}

std::optional<std::vector<SocketEntry>> DumpUdpSockets() {
  const base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  std::vector<SocketEntry> v4, v6;
  uint32_t seq = 0;
  for (const uint8_t family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.header.nlmsg_seq = ++seq;
    ask.request.sdiag_family = family;
    ask.request.sdiag_protocol = IPPROTO_UDP;
    ask.request.idiag_states = ~0u;
    if (!dumpInetDiag(fd.Get(), &ask, sizeof ask, SOCK_DGRAM, v4, v6)) return std::nullopt;
  }
  return joined(std::move(v4), v6);
}

std::vector<SocketEntry> ParseProcNetInet(std::string_view text, SocketFamily family, int type,
                                          bool tcp) {
  std::vector<SocketEntry> out;
  for (std::string_view line : base::Lines(skipHeader(text))) {
    auto f = base::Fields(line);
    if (f.size() < 10) continue;
    SocketEntry e;
    e.Family = family;
    e.Type = type;
    if (!decodeEndpoint(f[1], e.LocalIP, e.LocalPort)) continue;
    if (!decodeEndpoint(f[2], e.RemoteIP, e.RemotePort)) continue;
    e.State = tcp ? std::string(TcpStateName(f[3])) : "NONE";
    e.Inode = base::ParseU64(f[9]).value_or(0);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<SocketEntry> ParseProcNetUnix(std::string_view text) {
  std::vector<SocketEntry> out;
  for (std::string_view line : base::Lines(skipHeader(text))) {
    auto f = base::Fields(line);
    if (f.size() < 7) continue;
    SocketEntry e;
    e.Family = SocketFamily::kUnix;
    e.Type = static_cast<int>(base::ParseU64(f[4]).value_or(0));
    e.Inode = base::ParseU64(f[6]).value_or(0);
    if (f.size() >= 8) e.LocalIP = std::string(f[7]);
    e.State = "NONE";
    out.push_back(std::move(e));
  }
  return out;
}

uint64_t SocketInodeFromLink(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (link.size() <= kPrefix.size() + 1 || link.substr(0, kPrefix.size()) != kPrefix ||
      link.back() != ']') {
    return 0;
  }
  return base::ParseU64(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1)).value_or(0);
}

namespace {

// Appends the socket inodes of one process's descriptors to `out`, each once. False when
// the process vanished or is another user's (without root).
bool scanFds(const base::HostFs& host, int32_t pid, std::vector<uint64_t>& out) {
  const std::string dirPath = host.Path("/proc/" + std::to_string(pid) + "/fd");
  // One directory handle per process; the links are read relative to it so the kernel
  // does not walk /proc/PID again for every descriptor.
  const base::UniqueDir d(::opendir(dirPath.c_str()));
  if (!d) return false;
  const int dfd = ::dirfd(d.get());
  char link[64];
  const size_t first = out.size();
  // The agent's own held /proc files are many and never sockets.
  const bool self = host.IsRealHost() && pid == ::getpid();
  while (dirent* ent = ::readdir(d.get())) {
    if (ent->d_name[0] == '.') continue;
    if (self) {
      const auto fd = base::ParseU64(ent->d_name);
      if (fd && *fd <= INT32_MAX && ProcessFiles::IsHeld(static_cast<int>(*fd))) continue;
    }
    ssize_t n = ::readlinkat(dfd, ent->d_name, link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) continue;  // sockets are short
    uint64_t inode = SocketInodeFromLink(std::string_view(link, static_cast<size_t>(n)));
    if (inode != 0) out.push_back(inode);
  }
  // A process holding one socket on several descriptors is still one holder.
  std::sort(out.begin() + static_cast<ptrdiff_t>(first), out.end());
  out.erase(std::unique(out.begin() + static_cast<ptrdiff_t>(first), out.end()), out.end());
  return true;
}

}  // namespace

SocketOwners ScanSocketOwners(const base::HostFs& host) {
  SocketOwners owners;
  auto order = ListProcessIds(host);
  if (!order) return owners;
  std::vector<uint64_t> inodes;
  for (int32_t pid : *order) {
    inodes.clear();
    if (!scanFds(host, pid, inodes)) continue;
    for (uint64_t inode : inodes) owners[inode].push_back(pid);
  }
  return owners;
}

void SocketOwnerCache::scan(const base::HostFs& host, int32_t pid) {
  std::vector<uint64_t> inodes;
  scanFds(host, pid, inodes);
  for (uint64_t inode : inodes) {
    auto& holders = owners_[inode];
    holders.insert(std::lower_bound(holders.begin(), holders.end(), pid), pid);
  }
  // Known even without sockets (or without access), so it is not scanned again.
  held_[pid] = std::move(inodes);
}

void SocketOwnerCache::forget(int32_t pid) {
  auto it = held_.find(pid);
  if (it == held_.end()) return;
  for (uint64_t inode : it->second) {
    auto o = owners_.find(inode);
    if (o == owners_.end()) continue;
    auto& holders = o->second;
    holders.erase(std::remove(holders.begin(), holders.end(), pid), holders.end());
    if (holders.empty()) owners_.erase(o);
  }
  held_.erase(it);
}

const SocketOwners& SocketOwnerCache::Update(const base::HostFs& host,
                                             const std::vector<SocketEntry>& entries,
                                             const ProcessIds& pids) {
  if (!pids) {
    held_.clear();
    owners_.clear();
    ownerless_.clear();
    return owners_;
  }
  // Forget the processes that exited.
  std::vector<int32_t> gone;
  for (const auto& [pid, inodes] : held_) {
    if (!std::binary_search(pids->begin(), pids->end(), pid)) gone.push_back(pid);
  }
  for (int32_t pid : gone) forget(pid);
  // Scan the new ones.
  for (int32_t pid : *pids) {
    if (!held_.contains(pid)) {
      ++processScans_;
      scan(host, pid);
    }
  }
  const auto unknown = [&] {
    for (const SocketEntry& e : entries) {
      if (e.Inode != 0 && !owners_.contains(e.Inode) && !ownerless_.contains(e.Inode)) {
        return true;
      }
    }
    return false;
  };
  bool whole = false;
  if (unknown()) {
    // A known process opened or received a socket. Most often it is this agent answering
    // its own clients, else one that holds sockets already (a server accepting, a client
    // reconnecting), and those are few: rescan the agent, then them, before everything.
    const int32_t self = self_.value_or(host.IsRealHost() ? ::getpid() : 0);
    const auto rescan = [&](int32_t pid) {
      forget(pid);
      ++holderScans_;
      scan(host, pid);
    };
    if (held_.contains(self)) rescan(self);
    if (unknown()) {
      std::vector<int32_t> holders;
      for (const auto& [pid, inodes] : held_) {
        if (!inodes.empty() && pid != self) holders.push_back(pid);
      }
      for (int32_t pid : holders) rescan(pid);
      whole = unknown();
    }
  }
  if (whole) {
    ++wholeScans_;
    held_.clear();
    owners_.clear();
    ownerless_.clear();
    for (int32_t pid : *pids) scan(host, pid);
    for (const SocketEntry& e : entries) {
      if (e.Inode != 0 && !owners_.contains(e.Inode)) ownerless_.insert(e.Inode);
    }
  } else if (!ownerless_.empty()) {
    // Keep only the ownerless sockets still in the table.
    std::unordered_set<uint64_t> still;
    for (const SocketEntry& e : entries) {
      if (ownerless_.contains(e.Inode)) still.insert(e.Inode);
    }
    ownerless_ = std::move(still);
  }
  return owners_;
}

namespace {

// What makes two rows the same connection; views into the entries being attached.
struct RowKey {
  int Type;
  std::string_view LocalIP;
  uint32_t LocalPort;
  std::string_view RemoteIP;
  uint32_t RemotePort;
  std::string_view State;
  bool operator==(const RowKey&) const = default;
};

struct RowKeyHash {
  size_t operator()(const RowKey& k) const noexcept {
    const std::hash<std::string_view> text;
    size_t h = std::hash<uint64_t>{}((static_cast<uint64_t>(static_cast<uint32_t>(k.Type)) << 32) ^
                                     (static_cast<uint64_t>(k.LocalPort) << 16) ^ k.RemotePort);
    for (std::string_view part : {k.LocalIP, k.RemoteIP, k.State}) {
      h ^= text(part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
  }
};

}  // namespace

std::vector<SocketEntry> AttachOwners(const std::vector<SocketEntry>& entries,
                                      const SocketOwners& owners) {
  std::vector<SocketEntry> out;
  out.reserve(entries.size());
  std::unordered_set<RowKey, RowKeyHash> seen;
  seen.reserve(entries.size() * 2);
  auto add = [&](const SocketEntry& e, int32_t pid) {
    if (!seen.insert(RowKey{e.Type, e.LocalIP, e.LocalPort, e.RemoteIP, e.RemotePort, e.State})
             .second) {
      return;
    }
    out.push_back(e);
    out.back().PID = pid;
  };
  for (const SocketEntry& e : entries) {
    auto it = e.Inode == 0 ? owners.end() : owners.find(e.Inode);
    if (it == owners.end() || it->second.empty()) {
      add(e, 0);
    } else if (e.Family == SocketFamily::kUnix) {
      for (int32_t pid : it->second) add(e, pid);
    } else {
      add(e, it->second.front());
    }
  }
  return out;
}

base::Result<std::vector<SocketEntry>> ReadSocketFiles(const base::HostFs& host, unsigned kinds) {
  struct Source {
    unsigned kind;
    const char* path;
    SocketFamily family;
    int type;
    bool tcp;
    bool optional;  // the IPv6 files are missing when IPv6 is disabled
  };
  static constexpr Source kSources[] = {
      {kSocketTcp4, "/proc/net/tcp", SocketFamily::kInet, SOCK_STREAM, true, false},
      {kSocketTcp6, "/proc/net/tcp6", SocketFamily::kInet6, SOCK_STREAM, true, true},
      {kSocketUdp4, "/proc/net/udp", SocketFamily::kInet, SOCK_DGRAM, false, false},
      {kSocketUdp6, "/proc/net/udp6", SocketFamily::kInet6, SOCK_DGRAM, false, true},
      {kSocketUnix, "/proc/net/unix", SocketFamily::kUnix, 0, false, false},
  };
  std::vector<SocketEntry> all;
  // Both TCP files, and both UDP files, from one dump each where the kernel gives it (the
  // real host only).
  unsigned dumped = 0;
  const auto dump = [&](unsigned both, auto&& read) {
    if (!host.IsRealHost() || (kinds & both) != both) return;
    auto got = read();
    if (!got) return;
    all.insert(all.end(), std::make_move_iterator(got->begin()),
               std::make_move_iterator(got->end()));
    dumped |= both;
  };
  dump(kSocketTcp, DumpTcpSockets);
  bool udpAsked = false;  // once, in the files' order: after TCP, before unix
  for (const Source& s : kSources) {
    if ((kinds & s.kind) == 0) continue;
    if ((s.kind & kSocketUdp) != 0 && !std::exchange(udpAsked, true)) {
      dump(kSocketUdp, DumpUdpSockets);
    }
    if ((dumped & s.kind) != 0) continue;
    auto text = host.ReadFile(s.path);
    if (!text.ok()) {
      if (s.optional && text.error().notFound()) continue;
      return text.error().wrap(std::string("reading ") + s.path);
    }
    auto part = s.family == SocketFamily::kUnix ? ParseProcNetUnix(*text)
                                                : ParseProcNetInet(*text, s.family, s.type, s.tcp);
    if (all.empty()) {
      all = std::move(part);
    } else {
      all.insert(all.end(), std::make_move_iterator(part.begin()),
                 std::make_move_iterator(part.end()));
    }
  }
  return all;
}

base::Result<std::vector<SocketEntry>> ReadSockets(const base::Context&, const base::HostFs& host,
                                                   unsigned kinds) {
  auto entries = ReadSocketFiles(host, kinds);
  if (!entries.ok()) return entries.error();
  if (entries->empty()) return std::move(*entries);
  return AttachOwners(*entries, ScanSocketOwners(host));
}

base::Result<std::vector<SocketEntry>> ReadSockets(const base::Context&, const base::HostFs& host,
                                                   unsigned kinds, SocketOwnerCache& cache,
                                                   const ProcessIds& pids) {
  auto entries = ReadSocketFiles(host, kinds);
  if (!entries.ok()) return entries.error();
  if (entries->empty()) return std::move(*entries);
  return AttachOwners(*entries, cache.Update(host, *entries, pids));
}

}  // namespace tarnwick::collector
