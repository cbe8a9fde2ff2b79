#include "config/config.hpp"

namespace tarnwick::config {

std::string DefaultPath() { return std::string(kConfigDir) + "/config.json"; }
void Config::ApplyDefaults() {}
base::Status Config::Save() { return {}; }
base::Result<bool> Config::EnsureToken() { return false; }
base::Status Config::RotateToken() { return {}; }
int64_t Config::HistoryCapacity() const { return 180; }
std::vector<MonitoredPort> DefaultMonitoredPorts() { return {}; }
std::vector<PingTarget> DefaultPingTargets() { return {}; }
std::vector<DNSTarget> DefaultDNSTargets() { return {}; }
struct Thresholds DefaultThresholds() { return {}; }
Config Default() { return {}; }
base::Result<Config> Load(const std::string&, Config*) { return Default(); }
int64_t ResolvePort(int64_t, const Config*) { return 9091; }
std::string Encode(const Config&) { return "{}\n"; }

}  // namespace tarnwick::config
