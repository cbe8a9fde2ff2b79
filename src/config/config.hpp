#pragma once

// The agent's configuration and its file.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarnwick::config {

/// "/etc/tarnwick"
inline constexpr const char* kConfigDir = "/etc/tarnwick";
/// "/etc/tarnwick/config.json": the default configuration path of every command.
std::string DefaultPath();

/// One TCP or UDP port whose listening state is checked.
struct MonitoredPort {
  std::string Name;
  int64_t Port = 0;
  std::string Protocol;
  bool Enabled = false;
};

/// One address or host name to ping.
struct PingTarget {
  std::string Name;
  std::string Host;
  bool Enabled = false;
};

/// One DNS server to test.
struct DNSTarget {
  std::string Name;
  std::string Server;
  bool Enabled = false;
};

/// One push channel alerts are delivered to. `Token` is a secret: never logged, shown or
/// put in an error text.
struct NotificationChannel {
  std::string Name;
  /// "ntfy", "gotify", "webhook" or "alertmanager".
  std::string Type;
  std::string Url;
  std::string Token;
  /// "warning" (everything) or "critical" (critical alerts only); empty means "warning".
  std::string MinLevel;
  /// A channel written without `enabled` is on.
  bool Enabled = true;
  /// PEM file of a private CA that signs the receiver's certificate; the system store
  /// otherwise.
  std::string CaFile;
};

/// Alert thresholds; a member that is exactly 0 is replaced by its default.
struct Thresholds {
  double CPUWarningPercent = 0;
  double MemoryWarningPercent = 0;
  double DiskWarningPercent = 0;
  double DiskCriticalPercent = 0;
  double SwapWarningPercent = 0;
  double LoadWarningMultiplier = 0;
  double PingLatencyWarningMs = 0;
  double ProcessCPUWarningPercent = 0;
};

/// The whole configuration. Integers are the platform's machine integer (64-bit here).
/// Lists may be absent (null in the file) until ApplyDefaults refills them.
struct Config {
  std::string ServerName;
  std::string ListenHost;
  int64_t ListenPort = 0;
  std::string Token;
  int64_t HistoryMinutes = 0;
  int64_t CollectIntervalSeconds = 0;
  int64_t PingIntervalSeconds = 0;
  int64_t PortCheckIntervalSeconds = 0;
  std::optional<std::vector<MonitoredPort>> MonitoredPorts;
  std::optional<std::vector<PingTarget>> PingTargets;
  std::optional<std::vector<DNSTarget>> DNSTargets;
  config::Thresholds Thresholds;
  bool Demonstration = false;
  /// PEM certificate file (a chain may follow the leaf). With TlsKeyFile set, the API
  /// speaks HTTPS only. Both are written to the file only when set.
  std::string TlsCertFile;
  /// PEM private key file matching TlsCertFile.
  std::string TlsKeyFile;
  /// Push channels for alerts; absent or empty sends nothing. Written only when set.
  std::optional<std::vector<NotificationChannel>> Notifications;
  /// Seconds an alert must hold, and be gone, before it is sent as firing or resolved;
  /// unset means kDefaultNotifyAfterSeconds. Written only when set.
  std::optional<int64_t> NotifyAfterSeconds;
  /// Raises a critical service_failed alert per failed service unit. Written only when on.
  bool AlertFailedServices = false;

  /// Where the record was loaded from (never written to the file).
  std::string path;

  /// NotifyAfterSeconds or its default.
  [[nodiscard]] int64_t NotifyAfter() const;
  /// True when both TLS files are set (the listener then speaks HTTPS only).
  [[nodiscard]] bool TlsEnabled() const { return !TlsCertFile.empty() && !TlsKeyFile.empty(); }
  /// The record's path.
  [[nodiscard]] const std::string& Path() const { return path; }

  /// Repairs missing or invalid values in place (the documented rules, in order).
  void ApplyDefaults();
  /// Writes the record to its path: indented JSON, mode 0600, atomically (temporary file
  /// in the same directory, fsync, rename). Errors: "creating config dir: …",
  /// "encoding config: …", "writing config: …", "setting config permissions: …".
  base::Status Save();
  /// Makes sure the token is valid; generates and saves one if not. Returns whether a
  /// token was generated; on a save error the record already holds the new token.
  base::Result<bool> EnsureToken();
  /// Replaces the token with a new one and saves; on a generator error the token stays.
  base::Status RotateToken();
  /// Samples per history ring: minutes × 60 ÷ interval (180 when below 1), capped at
  /// kMaxHistoryCapacity.
  [[nodiscard]] int64_t HistoryCapacity() const;
};

/// Upper bound of HistoryCapacity: a week of one-minute samples (a day at 10 s fits), so a
/// huge history_minutes cannot make the rings, allocated at start, exhaust memory.
inline constexpr int64_t kMaxHistoryCapacity = 10080;

/// How long an alert must hold before it is sent, unless configured.
inline constexpr int64_t kDefaultNotifyAfterSeconds = 60;

/// HTTP, HTTPS, MySQL (enabled), PostgreSQL, Redis, SSH (disabled), all TCP.
std::vector<MonitoredPort> DefaultMonitoredPorts();
/// Cloudflare DNS 1.1.1.1 and Google DNS 8.8.8.8, enabled.
std::vector<PingTarget> DefaultPingTargets();
/// Cloudflare 1.1.1.1 and Google 8.8.8.8, enabled.
std::vector<DNSTarget> DefaultDNSTargets();
/// 90, 90, 90, 95, 80, 2, 200, 80 in declaration order.
struct Thresholds DefaultThresholds();

/// A record with every default and its path set to DefaultPath().
Config Default();

/// Loads the file at `path` (empty → default path) over the defaults and repairs it.
/// A missing file gives the error with code ENOENT (Error::notFound()) and `*defaults`
/// receives the default record with its path set. Only a regular file of at most 16 MiB is
/// read (opened without blocking); anything else fails with "reading config %s: not a
/// regular file" or "…: larger than 16 MiB". Other errors: "reading config %s: %w",
/// "parsing config %s: %w".
base::Result<Config> Load(const std::string& path, Config* defaults = nullptr);

/// The listening port: the first of the flag, TARNWICK_PORT (a whole decimal) and the
/// configuration's listen_port that is a TCP port (1 to 65535), else 9091.
int64_t ResolvePort(int64_t flagPort, const Config* cfg);

/// JSON text of the configuration file (indented, trailing line feed); empty when a
/// threshold is not finite.
std::string Encode(const Config& cfg);

}  // namespace tarnwick::config
