#pragma once

// The DNS probe: name servers, resolver options and test lookups.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/host_fs.hpp"
#include "config/config.hpp"
#include "records/records.hpp"

namespace tarnwick::collector {

namespace r = tarnwick::records;

/// The names every DNS target is asked for, in this order.
inline constexpr std::array<std::string_view, 2> kDNSTestDomains = {"google.com", "cloudflare.com"};

/// How long one query waits for its answer and how often it is tried, as resolv.conf's
/// "options timeout:N attempts:N" give them.
struct ResolverOptions {
  std::chrono::milliseconds Timeout{5000};  ///< per try
  int Attempts = 2;                         ///< tries per lookup, at least 1
};

/// Where the hosts file stands in the system's lookup order for host names.
enum class HostsOrder {
  kFilesThenDNS,  ///< hosts file first, DNS when the name is not there
  kDNSThenFiles,  ///< DNS first, hosts file when DNS fails
  kFilesOnly,
  kDNSOnly,
};

/// The outcome of one name lookup.
struct DNSLookup {
  std::vector<std::string> Addresses;  ///< IPv4 and IPv6 text forms, in the resolver's order
  std::optional<std::string> Error;    ///< why it failed; nullopt on success
};

/// The name servers of resolv.conf text, in file order: the second field of each line that
/// begins with "nameserver " after trimming. Absent when there are none. Pure.
r::List<std::string> ParseResolvConfServers(std::string_view text);

/// The time-out and attempts of resolv.conf text; 5 s and 2 where the text names none,
/// values below 1 count as 1. Pure.
ResolverOptions ParseResolvConfOptions(std::string_view text);

/// The order of the "hosts:" line of nsswitch.conf text; files then DNS when the text is
/// absent, names no source for hosts, or names one other than "files" and "dns". Pure.
HostsOrder ParseNsswitchHosts(std::optional<std::string_view> text);

/// The addresses hosts-file text gives for `name` (case-insensitive), in file order. Pure.
std::vector<std::string> LookupHostsFile(std::string_view text, std::string_view name);

/// A name server to query: an IP literal and a UDP port, parsed once per target.
struct DNSServer {
  int Family = 0;                           ///< AF_INET or AF_INET6
  std::array<unsigned char, 16> Address{};  ///< network byte order; IPv4 fills the first 4
  uint16_t Port = 53;
};

/// The server `address` names on `port`: an IPv4 or IPv6 literal as inet_pton reads it (no
/// brackets, port or zone). nullopt for anything else, which is never queried: finding it
/// would need another resolver. Pure.
std::optional<DNSServer> ParseDNSServer(std::string_view address, uint16_t port = 53);
/// Asks `server` for the A and AAAA records of `domain`, over UDP only, with
/// `opts.Attempts` tries of `opts.Timeout` each, all bounded by `ctx`. Never throws; any
/// thread (each call has its own resolver).
DNSLookup LookupDNS(const base::Context& ctx, const DNSServer& server, std::string_view domain,
                    const ResolverOptions& opts);
/// The name servers of the host's /etc/resolv.conf; absent when unreadable or naming none.
r::List<std::string> ReadResolvConf(const base::HostFs& host);

/// The host's name servers and two test lookups per enabled DNS target.
r::DNSData CollectDNS(const base::Context& ctx, const base::HostFs& host,
                      const std::vector<config::DNSTarget>& targets);

}  // namespace tarnwick::collector
