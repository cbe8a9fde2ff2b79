#include "collector/probes/dns.hpp"

namespace tarnwick::collector {

r::DNSData CollectDNS(const base::Context&, const base::HostFs&, const std::vector<config::DNSTarget>&) { r::DNSData d; d.Tests.emplace(); return d; }

}  // namespace tarnwick::collector
