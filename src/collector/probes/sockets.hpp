#pragma once

// The host's socket table: /proc/net/{tcp,tcp6,udp,udp6,unix} joined with the owning
// processes found in /proc/PID/fd. Shared by the connection list and the port checks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/host_fs.hpp"
#include "collector/probes/readings.hpp"

namespace tarnwick::collector {

/// Which socket files to read; combine with |.
enum SocketKinds : unsigned {
  kSocketTcp4 = 1u << 0,
  kSocketTcp6 = 1u << 1,
  kSocketUdp4 = 1u << 2,
  kSocketUdp6 = 1u << 3,
  kSocketUnix = 1u << 4,
  kSocketTcp = kSocketTcp4 | kSocketTcp6,
  kSocketUdp = kSocketUdp4 | kSocketUdp6,
  kSocketAll = kSocketTcp | kSocketUdp | kSocketUnix,
};

/// Address family of a socket entry.
enum class SocketFamily { kInet, kInet6, kUnix };

/// One socket of the table.
struct SocketEntry {
  SocketFamily Family = SocketFamily::kInet;
  int Type = 0;            ///< SOCK_STREAM (1), SOCK_DGRAM (2), SOCK_SEQPACKET (5), ...
  std::string LocalIP;     ///< dotted IPv4, shortest IPv6, or the unix path ("" unnamed)
  uint32_t LocalPort = 0;  ///< 0 for unix sockets
  std::string RemoteIP;    ///< "" for unix sockets
  uint32_t RemotePort = 0;
  std::string State;   ///< TCP state name, "" for an unknown code, "NONE" for UDP and unix
  uint64_t Inode = 0;  ///< socket inode, the key to its owners
  int32_t PID = 0;     ///< owning process, 0 when none was found

  bool operator==(const SocketEntry&) const = default;
};

/// Socket inode → every process holding it, in /proc directory order.
using SocketOwners = std::unordered_map<uint64_t, std::vector<int32_t>>;

/// Decodes a hexadecimal address of /proc/net/tcp*: 8 digits for IPv4 (one 32-bit word in
/// host byte order), 32 for IPv6 (four such words). IPv4-mapped IPv6 comes out dotted.
/// Returns false for any other length or a bad digit.
bool DecodeProcNetAddress(std::string_view hex, std::string& out);

/// The name of a TCP state code ("0A" → "LISTEN"); "" for an unknown code.
std::string_view TcpStateName(std::string_view code);

/// Parses /proc/net/tcp, tcp6, udp or udp6 text (header line skipped). `type` is
/// SOCK_STREAM for TCP and SOCK_DGRAM for UDP; `tcp` selects the state names (UDP reads
/// "NONE"). Lines with fewer than 10 fields or undecodable addresses are skipped. Never throws.
std::vector<SocketEntry> ParseProcNetInet(std::string_view text, SocketFamily family, int type,
                                          bool tcp);

/// Parses /proc/net/unix text (header line skipped): type field 5, inode field 7, path
/// field 8 when present. Lines with fewer than 7 fields are skipped. Never throws.
std::vector<SocketEntry> ParseProcNetUnix(std::string_view text);

/// The TCP sockets of /proc/net/tcp and then those of tcp6, as those files list them, from
/// one netlink socket-diagnostics dump (the inet_diag request's first form covers both
/// families in one walk of the kernel's tables; each file walks all of them again, and on a
/// host with few connections that walk is most of the cost). nullopt when the dump cannot
/// be had. This process's network namespace, like the files.
std::optional<std::vector<SocketEntry>> DumpTcpSockets();

/// The UDP sockets of /proc/net/udp and then those of udp6, from one socket-diagnostics dump
/// per family: each read of a UDP file walks the kernel's whole UDP table again, and reading
/// a file takes at least two reads. nullopt when either dump cannot be had.
std::optional<std::vector<SocketEntry>> DumpUdpSockets();

/// The inode of an fd link text "socket:[12345]"; 0 when the link is not a socket.
uint64_t SocketInodeFromLink(std::string_view link);

/// Scans every process's /proc/PID/fd once for socket links. Processes that vanish or deny
/// access are skipped. Never fails (an unreadable /proc gives an empty map).
SocketOwners ScanSocketOwners(const base::HostFs& host);

/// Gives each entry its owner: TCP and UDP the first holder, unix one entry per holder;
/// no holder leaves pid 0. Then drops every entry whose type, addresses, ports and state
/// equal an earlier one's. Pure.
std::vector<SocketEntry> AttachOwners(const std::vector<SocketEntry>& entries,
                                      const SocketOwners& owners);

/// Reads the socket files of `kinds` in the order tcp, tcp6, udp, udp6, unix, without
/// owners; on the real host both TCP files come from DumpTcpSockets, and both UDP files from
/// DumpUdpSockets, when they answer. A
/// missing tcp6 or udp6 file (IPv6 disabled) contributes nothing; any other unreadable file
/// is an error.
base::Result<std::vector<SocketEntry>> ReadSocketFiles(const base::HostFs& host, unsigned kinds);

/// The socket table of `kinds` with owners and duplicates dropped, scanning the file
/// descriptors once. Errors as ReadSocketFiles. Stateless; safe from any thread.
base::Result<std::vector<SocketEntry>> ReadSockets(const base::Context& ctx,
                                                   const base::HostFs& host, unsigned kinds);

/// Socket owners kept between collections. Listing every process's fd/ and reading every
/// link costs more than the rest of the socket table, and few processes and sockets change
/// between collections, so only processes new since the last update are scanned, exited
/// ones are forgotten. When the table holds a socket inode that is neither known nor found
/// without a holder by the last whole scan, this agent is scanned again, then (when that
/// does not find it) the processes that held sockets, and all of fd/ only when that does
/// not find it either. A socket handed between two
/// processes that were both already known is seen at the next whole scan. Not thread-safe:
/// one update at a time.
class SocketOwnerCache {
 public:
  /// `self` is the process rescanned first for a new socket: this process on the real host
  /// when not given.
  explicit SocketOwnerCache(std::optional<int32_t> self = std::nullopt) : self_(self) {}
  /// Brings the owners up to date for the table `entries` under `host`, whose processes
  /// are `pids` (ListProcessIds), and returns them.
  const SocketOwners& Update(const base::HostFs& host, const std::vector<SocketEntry>& entries,
                             const ProcessIds& pids);
  /// Whole scans and scans of single new processes done so far (tests and benchmarks).
  [[nodiscard]] int WholeScans() const { return wholeScans_; }
  [[nodiscard]] int ProcessScans() const { return processScans_; }
  /// Rescans of processes already holding sockets, looking for a new socket's holder.
  [[nodiscard]] int HolderScans() const { return holderScans_; }

 private:
  void scan(const base::HostFs& host, int32_t pid);
  void forget(int32_t pid);

  std::unordered_map<int32_t, std::vector<uint64_t>> held_;  // pid -> socket inodes
  SocketOwners owners_;                                      // inode -> holders, ascending
  std::unordered_set<uint64_t> ownerless_;  // table inodes a whole scan found no holder for
  int wholeScans_ = 0;
  int processScans_ = 0;
  int holderScans_ = 0;
  std::optional<int32_t> self_;
};

/// ReadSockets with owners kept in `cache` between calls, over the processes `pids` this
/// collection listed.
base::Result<std::vector<SocketEntry>> ReadSockets(const base::Context& ctx,
                                                   const base::HostFs& host, unsigned kinds,
                                                   SocketOwnerCache& cache, const ProcessIds& pids);

}  // namespace tarnwick::collector
