#pragma once

// The network and connections probes and their parsers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/host_fs.hpp"
#include "collector/probes/sockets.hpp"
#include "records/records.hpp"

namespace tarnwick::collector {

namespace r = tarnwick::records;

/// One line of /proc/net/dev (numbers 1-4 and 9-12).
struct NetDevCounters {
  std::string Name;
  uint64_t RxBytes = 0, RxPackets = 0, RxErrors = 0;
  uint64_t TxBytes = 0, TxPackets = 0, TxErrors = 0;
  uint64_t RxDropped = 0, TxDropped = 0;

  bool operator==(const NetDevCounters&) const = default;
};

/// One interface of the host's interface list (getifaddrs on the real host).
struct InterfaceAddrs {
  std::string Name;
  std::string MAC;               ///< "aa:bb:..", "" without a hardware address
  bool Up = false;               ///< IFF_UP
  std::vector<std::string> IPs;  ///< address texts without prefix, in list order
};

/// Parses /proc/net/dev: two header lines skipped, the name is the text before the last
/// colon (trimmed); lines without a colon or name are skipped. Any number that does not
/// parse, or a line with fewer than 11 numbers, fails the whole parse. Never throws.
base::Result<std::vector<NetDevCounters>> ParseNetDev(std::string_view text);

/// Lower-case hex bytes joined by colons; "" when empty or all zero (the loopback's).
std::string FormatMAC(const unsigned char* bytes, size_t len);

/// The interface list of the real host from getifaddrs(3); an error when it fails.
base::Result<std::vector<InterfaceAddrs>> ReadInterfaceList();

/// Assembles the network record from the counters and the interface list (nullopt when
/// it could not be read): totals and the primary interface skip exactly "lo"; the primary
/// is the first interface with strictly the most traffic. Pure.
r::NetworkData BuildNetworkData(const std::vector<NetDevCounters>& counters,
                                const std::optional<std::vector<InterfaceAddrs>>& interfaces);

/// The API's protocol label of a socket entry: "unix", "tcp", "udp" or the type number.
std::string ConnectionProtocol(const SocketEntry& e);

/// Turns socket entries into connection records ("%s:%d" endpoints, pid, no name). Pure.
std::vector<r::ConnectionInfo> BuildConnections(const std::vector<SocketEntry>& entries);

/// Interfaces, counters, totals and the primary interface. Never fails: unreadable
/// counters give an empty record with `interfaces` []. The interface list is read from
/// the kernel only on the real host; under a fixture root it is treated as unreadable.
r::NetworkData CollectNetwork(const base::Context& ctx, const base::HostFs& host);
/// Every TCP, UDP and unix socket with its owner; empty list and 0 on failure.
r::ConnectionsData CollectConnections(const base::Context& ctx, const base::HostFs& host);
/// CollectConnections with the socket owners kept in `owners` between collections, over the
/// processes `pids` the collection listed.
r::ConnectionsData CollectConnections(const base::Context& ctx, const base::HostFs& host,
                                      SocketOwnerCache& owners, const ProcessIds& pids);

}  // namespace tarnwick::collector
