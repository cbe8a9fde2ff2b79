/*
 * Declares the plain records the HTTP API answers with, then one JsonMembers specialization per
 * record that pairs a JSON key string with a pointer to a member. The structs carry no logic.
 * Nested records and List members turn an answer into a tree, with DashboardData gathering status,
 * CPU, memory, disk, top processes and recent history. Keys are written out as snake_case strings,
 * so the JSON name comes from the string and not from the C++ member name. A member left out of
 * its table, like the dropped-packet counters, does not reach the JSON.
 */
#pragma once

// The records the HTTP API writes. Plain values; each declares its JSON members once
// (JsonMembers below) in declaration order. Kinds: int/int32 → int32_t, int64 → int64_t,
// uint64 → uint64_t, double → double, nullable X → std::optional<X>, list of X → List<X>
// (absent → null, empty → []), time → Instant (RFC 3339 text, "" when unset).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json.hpp"

namespace tarnwick::records {

// Success defaults to false, so a default-built ErrorResponse already reports failure, with Error
// and Message empty.
struct ErrorResponse {
  bool Success = false;
  std::string Error;
  std::string Message;
};

// Timestamp is an Instant that holds Time::max() until assigned; Instant::Text() gives "" for that
// state and whole UTC seconds in RFC 3339 form once set.
struct HealthResponse {
  bool Success = false;
  std::string Service;
  std::string Status;
  std::string Version;
  Instant Timestamp;
};

// One element of CPUData::PerCoreUsage. A NaN or infinite UsagePercent, if written with
// JsonWriter::Double, turns into null and sets Ok() to false for the whole answer.
struct CoreUsage {
  int32_t Core = 0;
  double UsagePercent = 0;
};

// Embedded as a nested object under the key "load_average" by CPUData, StatusData and
// DashboardCPU, so a change here alters all three answers.
struct LoadAverage {
  double OneMinute = 0;
  double FiveMinutes = 0;
  double FifteenMinutes = 0;
};

struct CPUSample {
  Instant Timestamp;
  double UsagePercent = 0;
};

// IntervalSeconds and the Samples timestamps are independent fields; nothing here keeps them
// consistent, so whoever fills the record sets both.
struct CPUHistory {
  int32_t IntervalSeconds = 0;
  List<CPUSample> Samples;
};

// The widest CPU answer. It nests LoadAverage and CPUHistory as objects and PerCoreUsage as a
// list, each through its own member table.
struct CPUData {
  std::string Model;
  int32_t Cores = 0;
  int32_t Threads = 0;
  double FrequencyMhz = 0;
  double UsagePercent = 0;
  List<CoreUsage> PerCoreUsage;
  // Qualified because the member reuses the type's name. Unqualified, the name LoadAverage would
  // change meaning inside the class after this declaration, which C++ rules out. StatusData and
  // DashboardCPU use the same spelling.
  records::LoadAverage LoadAverage;
  // Nullable: an empty optional, the default, is the no-reading state, distinct from a reading of
  // 0.
  std::optional<double> TemperatureCelsius;
  CPUHistory History;
};

// One memory history point; both percents share the sample's single Timestamp.
struct MemorySample {
  Instant Timestamp;
  double UsagePercent = 0;
  double SwapUsagePercent = 0;
};

struct MemoryHistory {
  int32_t IntervalSeconds = 0;
  List<MemorySample> Samples;
};

// Byte counts are uint64_t and may exceed the int64 range; JsonWriter::Uint prints any uint64_t in
// full through std::to_chars. The used, free, available and cached figures are not derived from
// TotalBytes here, so their sum is not checked.
struct MemoryData {
  uint64_t TotalBytes = 0;
  uint64_t UsedBytes = 0;
  uint64_t FreeBytes = 0;
  uint64_t AvailableBytes = 0;
  uint64_t CachedBytes = 0;
  double UsagePercent = 0;
  uint64_t SwapTotalBytes = 0;
  uint64_t SwapUsedBytes = 0;
  uint64_t SwapFreeBytes = 0;
  double SwapUsagePercent = 0;
  MemoryHistory History;
};

// One mounted filesystem. The percent fields are stored as given rather than computed from the
// byte or inode counts.
struct DiskInfo {
  std::string Device;
  std::string MountPoint;
  std::string Filesystem;
  uint64_t TotalBytes = 0;
  uint64_t UsedBytes = 0;
  uint64_t FreeBytes = 0;
  double UsagePercent = 0;
  // The four inode members are wrapped in OmitEmpty in the table below, unlike the byte counts,
  // which use Field.
  uint64_t InodesTotal = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsagePercent = 0;
};

struct DisksData {
  List<DiskInfo> Disks;
};

// Per-device counters as uint64_t; no rate is derived here, only raw totals are carried.
struct DiskIOInfo {
  std::string Device;
  uint64_t ReadBytes = 0;
  uint64_t WriteBytes = 0;
  uint64_t ReadCount = 0;
  uint64_t WriteCount = 0;
  uint64_t ReadTimeMs = 0;
  uint64_t WriteTimeMs = 0;
};

struct DiskIOData {
  List<DiskIOInfo> Disks;
};

// MAC is written under the key "mac" and IPs under "ips"; the key strings in the table, not these
// member names, set the JSON.
struct NetworkInterface {
  std::string Name;
  std::string MAC;
  // A list of plain strings; each goes through AppendString, so non-ASCII or invalid bytes in an
  // address would be escaped there.
  List<std::string> IPs;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  uint64_t RxPackets = 0;
  uint64_t TxPackets = 0;
  uint64_t RxErrors = 0;
  uint64_t TxErrors = 0;
  // Wrapped in OmitEmpty in the table, unlike the packet and error counters.
  uint64_t SpeedMbps = 0;
  bool IsUp = false;
  // Dropped packets. Not in the JSON answer (the app has no place for them); the
  // Prometheus exposition reports them.
  uint64_t RxDropped = 0;
  uint64_t TxDropped = 0;
};

// PrimaryInterface is a bare name, not checked against Interfaces, and the two totals are stored
// fields rather than sums of the per-interface counts.
struct NetworkData {
  std::string PrimaryInterface;
  List<NetworkInterface> Interfaces;
  uint64_t TotalRxBytes = 0;
  uint64_t TotalTxBytes = 0;
};

// PID defaults to 0; pid and process_name are the two OmitEmpty members of this record's table.
struct ConnectionInfo {
  std::string Protocol;
  std::string LocalAddress;
  std::string RemoteAddress;
  std::string State;
  int32_t PID = 0;
  std::string ProcessName;
};

struct ConnectionsData {
  List<ConnectionInfo> Connections;
  // Stored apart from Connections, so it can differ from the list's length; the filler sets both.
  int32_t Total = 0;
};

// RunningSeconds is int64_t, signed unlike the uint64_t byte counts, so it is written as a signed
// integer.
struct ProcessInfo {
  int32_t PID = 0;
  std::string Name;
  std::string User;
  double CPUPercent = 0;
  double MemoryPercent = 0;
  uint64_t MemoryRSSBytes = 0;
  std::string Status;
  int64_t RunningSeconds = 0;
  std::string Command;
  std::string ExePath;
};

// Total is independent of the Processes list's length, as in ConnectionsData.
struct ProcessesData {
  int32_t Total = 0;
  List<ProcessInfo> Processes;
};

// Shared by ProcessesTopData and DashboardData, so both answers show the same five keys per entry.
struct ProcessTopEntry {
  int32_t PID = 0;
  std::string Name;
  double CPUPercent = 0;
  double MemoryPercent = 0;
  std::string User;
};

// Same shape as ProcessTopEntry with read and write byte counts in place of the percents.
struct ProcessIOEntry {
  int32_t PID = 0;
  std::string Name;
  uint64_t ReadBytes = 0;
  uint64_t WriteBytes = 0;
  std::string User;
};

// top_io is wrapped in OmitEmpty, while top_cpu and top_memory use Field.
struct ProcessesTopData {
  List<ProcessTopEntry> TopCPU;
  List<ProcessTopEntry> TopMemory;
  List<ProcessIOEntry> TopIO;
};

// ProcessTopEntry without User; HistorySample and ProcessHistorySample use it for their process
// lists.
struct ProcessSnapshot {
  int32_t PID = 0;
  std::string Name;
  double CPUPercent = 0;
  double MemoryPercent = 0;
};

// ProcessName and PID are nullable optionals listed with Field, whereas ConnectionInfo keeps a
// plain PID and process name under OmitEmpty.
struct PortInfo {
  std::string Name;
  int32_t Port = 0;
  std::string Protocol;
  bool Enabled = false;
  std::string Status;
  bool Listening = false;
  std::optional<std::string> ProcessName;
  std::optional<int32_t> PID;
};

struct PortsData {
  List<PortInfo> Ports;
};

struct ServiceInfo {
  std::string Name;
  std::string Status;
  bool Active = false;
  bool Enabled = false;
  std::string Description;
};

struct ServicesData {
  List<ServiceInfo> Services;
  int32_t Total = 0;
};

// One session entry for UsersData.
struct UserInfo {
  std::string Username;
  std::string Terminal;
  std::string RemoteIP;
  // An unset Instant prints as "". One assigned from ZeroTime() holds Time::min() instead, counts
  // as set, and prints "0001-01-01T00:00:00Z", so the two states give different JSON.
  Instant LoggedInSince;
};

struct UsersData {
  List<UserInfo> Users;
};

// LastChecked follows the same Instant rules, so a target never checked shows "" under
// last_checked.
struct PingTargetResult {
  std::string Name;
  std::string Host;
  std::string Status;
  double LatencyMs = 0;
  double PacketLossPercent = 0;
  Instant LastChecked;
};

struct PingData {
  std::string InternetStatus;
  List<PingTargetResult> Targets;
};

// resolved_ips uses OmitEmpty while the other four members use Field.
struct DNSTestResult {
  std::string Server;
  std::string Domain;
  bool Resolved = false;
  double ResponseTimeMs = 0;
  List<std::string> ResolvedIPs;
};

struct DNSData {
  List<std::string> ConfiguredServers;
  List<DNSTestResult> Tests;
};

// Value is the only Any member among the records and is wrapped in OmitEmpty; CreatedAt follows
// the Instant rules.
struct Alert {
  std::string Level;
  std::string Type;
  std::string Message;
  Any Value;
  Instant CreatedAt;
};

// Total is stored apart from the Alerts list.
struct AlertsData {
  List<Alert> Alerts;
  int32_t Total = 0;
};

// A flat history point that also carries its own TopProcesses list, so each sample nests an array.
struct HistorySample {
  Instant Timestamp;
  double CPUUsagePercent = 0;
  double MemoryUsagePercent = 0;
  double SwapUsagePercent = 0;
  double DiskUsagePercent = 0;
  double LoadAverageOneMinute = 0;
  uint64_t NetworkRxBytes = 0;
  uint64_t NetworkTxBytes = 0;
  List<ProcessSnapshot> TopProcesses;
};

// Capacity and SampleCount are stored fields, not computed from Samples here.
struct HistoryData {
  int32_t IntervalSeconds = 0;
  int32_t HistoryMinutes = 0;
  int32_t Capacity = 0;
  int32_t SampleCount = 0;
  List<HistorySample> Samples;
};

// Two ProcessSnapshot lists sharing one Timestamp.
struct ProcessHistorySample {
  Instant Timestamp;
  List<ProcessSnapshot> TopCPU;
  List<ProcessSnapshot> TopMemory;
};

struct ProcessHistoryData {
  int32_t IntervalSeconds = 0;
  int32_t HistoryMinutes = 0;
  List<ProcessHistorySample> Samples;
};

// BootTime is an Instant and UptimeSeconds a uint64_t; TemperatureCelsius is nullable as in
// CPUData.
struct SystemData {
  std::string Hostname;
  std::string OS;
  std::string OSVersion;
  std::string Kernel;
  std::string Architecture;
  std::string Timezone;
  uint64_t UptimeSeconds = 0;
  Instant BootTime;
  std::string Virtualization;
  std::string Manufacturer;
  std::string Model;
  int32_t CPUCores = 0;
  uint64_t TotalMemoryBytes = 0;
  std::optional<double> TemperatureCelsius;
};

// A summary whose keys overlap DashboardStatus; LoadAverage is nested as an object.
struct StatusData {
  std::string ServerName;
  std::string Hostname;
  std::string Status;
  uint64_t UptimeSeconds = 0;
  std::string OS;
  std::string Kernel;
  std::string Architecture;
  std::string AgentVersion;
  // Written under "cpu_usage_percent", not "cpu_percent", because the table maps it so.
  double CPUPercent = 0;
  double MemoryUsagePercent = 0;
  double DiskUsagePercent = 0;
  records::LoadAverage LoadAverage;
  std::string InternetStatus;
  Instant LastUpdated;
};

// Carries the same six keys as the matching StatusData members, in the same order.
struct DashboardStatus {
  std::string ServerName;
  std::string Hostname;
  std::string Status;
  uint64_t UptimeSeconds = 0;
  std::string InternetStatus;
  Instant LastUpdated;
};

struct DashboardCPU {
  double UsagePercent = 0;
  int32_t Cores = 0;
  records::LoadAverage LoadAverage;
};

struct DashboardMemory {
  double UsagePercent = 0;
  uint64_t TotalBytes = 0;
  uint64_t UsedBytes = 0;
};

struct DashboardDisk {
  std::string MountPoint;
  double UsagePercent = 0;
  uint64_t TotalBytes = 0;
  uint64_t UsedBytes = 0;
};

// RecentHistory reuses HistorySample, so every recent entry includes its own top_processes array.
struct DashboardData {
  DashboardStatus Status;
  DashboardCPU CPU;
  DashboardMemory Memory;
  DashboardDisk Disk;
  int32_t AlertsCount = 0;
  int32_t PortsWithIssues = 0;
  List<ProcessTopEntry> TopCPU;
  List<ProcessTopEntry> TopMemory;
  List<HistorySample> RecentHistory;
};

// ---- JSON member tables, one per record, in declaration order ----

#define TARNWICK_JSON_MEMBERS(Type, ...)                          \
  template <>                                                     \
  struct JsonMembers<Type> {                                      \
    using R = Type;                                               \
    static constexpr auto members = std::make_tuple(__VA_ARGS__); \
  }

// Inside each table R names the record, so &R::Success points to ErrorResponse::Success.
// std::make_tuple keeps argument order, which is the member order the answer uses. message is the
// only OmitEmpty member here.
TARNWICK_JSON_MEMBERS(ErrorResponse, Field("success", &R::Success), Field("error", &R::Error),
                      OmitEmpty("message", &R::Message));
TARNWICK_JSON_MEMBERS(HealthResponse, Field("success", &R::Success), Field("service", &R::Service),
                      Field("status", &R::Status), Field("version", &R::Version),
                      Field("timestamp", &R::Timestamp));
TARNWICK_JSON_MEMBERS(CoreUsage, Field("core", &R::Core), Field("usage_percent", &R::UsagePercent));
TARNWICK_JSON_MEMBERS(LoadAverage, Field("one_minute", &R::OneMinute),
                      Field("five_minutes", &R::FiveMinutes),
                      Field("fifteen_minutes", &R::FifteenMinutes));
TARNWICK_JSON_MEMBERS(CPUSample, Field("timestamp", &R::Timestamp),
                      Field("usage_percent", &R::UsagePercent));
TARNWICK_JSON_MEMBERS(CPUHistory, Field("interval_seconds", &R::IntervalSeconds),
                      Field("samples", &R::Samples));
// frequency_mhz is the one OmitEmpty member. history nests the CPUHistory table, which in turn
// nests CPUSample.
TARNWICK_JSON_MEMBERS(CPUData, Field("model", &R::Model), Field("cores", &R::Cores),
                      Field("threads", &R::Threads), OmitEmpty("frequency_mhz", &R::FrequencyMhz),
                      Field("usage_percent", &R::UsagePercent),
                      Field("per_core_usage", &R::PerCoreUsage),
                      Field("load_average", &R::LoadAverage),
                      Field("temperature_celsius", &R::TemperatureCelsius),
                      Field("history", &R::History));
TARNWICK_JSON_MEMBERS(MemorySample, Field("timestamp", &R::Timestamp),
                      Field("usage_percent", &R::UsagePercent),
                      Field("swap_usage_percent", &R::SwapUsagePercent));
TARNWICK_JSON_MEMBERS(MemoryHistory, Field("interval_seconds", &R::IntervalSeconds),
                      Field("samples", &R::Samples));
TARNWICK_JSON_MEMBERS(
    MemoryData, Field("total_bytes", &R::TotalBytes), Field("used_bytes", &R::UsedBytes),
    Field("free_bytes", &R::FreeBytes), Field("available_bytes", &R::AvailableBytes),
    Field("cached_bytes", &R::CachedBytes), Field("usage_percent", &R::UsagePercent),
    Field("swap_total_bytes", &R::SwapTotalBytes), Field("swap_used_bytes", &R::SwapUsedBytes),
    Field("swap_free_bytes", &R::SwapFreeBytes), Field("swap_usage_percent", &R::SwapUsagePercent),
    Field("history", &R::History));
TARNWICK_JSON_MEMBERS(DiskInfo, Field("device", &R::Device), Field("mount_point", &R::MountPoint),
                      Field("filesystem", &R::Filesystem), Field("total_bytes", &R::TotalBytes),
                      Field("used_bytes", &R::UsedBytes), Field("free_bytes", &R::FreeBytes),
                      Field("usage_percent", &R::UsagePercent),
                      OmitEmpty("inodes_total", &R::InodesTotal),
                      OmitEmpty("inodes_used", &R::InodesUsed),
                      OmitEmpty("inodes_free", &R::InodesFree),
                      OmitEmpty("inodes_usage_percent", &R::InodesUsagePercent));
TARNWICK_JSON_MEMBERS(DisksData, Field("disks", &R::Disks));
TARNWICK_JSON_MEMBERS(DiskIOInfo, Field("device", &R::Device), Field("read_bytes", &R::ReadBytes),
                      Field("write_bytes", &R::WriteBytes), Field("read_count", &R::ReadCount),
                      Field("write_count", &R::WriteCount), Field("read_time_ms", &R::ReadTimeMs),
                      Field("write_time_ms", &R::WriteTimeMs));
TARNWICK_JSON_MEMBERS(DiskIOData, Field("disks", &R::Disks));
// The list ends at is_up; RxDropped and TxDropped have no entry and stay out of the answer.
TARNWICK_JSON_MEMBERS(NetworkInterface, Field("name", &R::Name), Field("mac", &R::MAC),
                      Field("ips", &R::IPs), Field("rx_bytes", &R::RxBytes),
                      Field("tx_bytes", &R::TxBytes), Field("rx_packets", &R::RxPackets),
                      Field("tx_packets", &R::TxPackets), Field("rx_errors", &R::RxErrors),
                      Field("tx_errors", &R::TxErrors), OmitEmpty("speed_mbps", &R::SpeedMbps),
                      Field("is_up", &R::IsUp));
TARNWICK_JSON_MEMBERS(NetworkData, Field("primary_interface", &R::PrimaryInterface),
                      Field("interfaces", &R::Interfaces),
                      Field("total_rx_bytes", &R::TotalRxBytes),
                      Field("total_tx_bytes", &R::TotalTxBytes));
TARNWICK_JSON_MEMBERS(ConnectionInfo, Field("protocol", &R::Protocol),
                      Field("local_address", &R::LocalAddress),
                      Field("remote_address", &R::RemoteAddress), Field("state", &R::State),
                      OmitEmpty("pid", &R::PID), OmitEmpty("process_name", &R::ProcessName));
TARNWICK_JSON_MEMBERS(ConnectionsData, Field("connections", &R::Connections),
                      Field("total", &R::Total));
// exe_path is the one OmitEmpty member; running_seconds keeps its signed type.
TARNWICK_JSON_MEMBERS(ProcessInfo, Field("pid", &R::PID), Field("name", &R::Name),
                      Field("user", &R::User), Field("cpu_percent", &R::CPUPercent),
                      Field("memory_percent", &R::MemoryPercent),
                      Field("memory_rss_bytes", &R::MemoryRSSBytes), Field("status", &R::Status),
                      Field("running_seconds", &R::RunningSeconds), Field("command", &R::Command),
                      OmitEmpty("exe_path", &R::ExePath));
TARNWICK_JSON_MEMBERS(ProcessesData, Field("total", &R::Total), Field("processes", &R::Processes));
TARNWICK_JSON_MEMBERS(ProcessTopEntry, Field("pid", &R::PID), Field("name", &R::Name),
                      Field("cpu_percent", &R::CPUPercent),
                      Field("memory_percent", &R::MemoryPercent), Field("user", &R::User));
TARNWICK_JSON_MEMBERS(ProcessIOEntry, Field("pid", &R::PID), Field("name", &R::Name),
                      Field("read_bytes", &R::ReadBytes), Field("write_bytes", &R::WriteBytes),
                      Field("user", &R::User));
TARNWICK_JSON_MEMBERS(ProcessesTopData, Field("top_cpu", &R::TopCPU),
                      Field("top_memory", &R::TopMemory), OmitEmpty("top_io", &R::TopIO));
TARNWICK_JSON_MEMBERS(ProcessSnapshot, Field("pid", &R::PID), Field("name", &R::Name),
                      Field("cpu_percent", &R::CPUPercent),
                      Field("memory_percent", &R::MemoryPercent));
// Both nullable members use Field.
TARNWICK_JSON_MEMBERS(PortInfo, Field("name", &R::Name), Field("port", &R::Port),
                      Field("protocol", &R::Protocol), Field("enabled", &R::Enabled),
                      Field("status", &R::Status), Field("listening", &R::Listening),
                      Field("process_name", &R::ProcessName), Field("pid", &R::PID));
TARNWICK_JSON_MEMBERS(PortsData, Field("ports", &R::Ports));
TARNWICK_JSON_MEMBERS(ServiceInfo, Field("name", &R::Name), Field("status", &R::Status),
                      Field("active", &R::Active), Field("enabled", &R::Enabled),
                      Field("description", &R::Description));
TARNWICK_JSON_MEMBERS(ServicesData, Field("services", &R::Services), Field("total", &R::Total));
TARNWICK_JSON_MEMBERS(UserInfo, Field("username", &R::Username), Field("terminal", &R::Terminal),
                      Field("remote_ip", &R::RemoteIP),
                      Field("logged_in_since", &R::LoggedInSince));
TARNWICK_JSON_MEMBERS(UsersData, Field("users", &R::Users));
TARNWICK_JSON_MEMBERS(PingTargetResult, Field("name", &R::Name), Field("host", &R::Host),
                      Field("status", &R::Status), Field("latency_ms", &R::LatencyMs),
                      Field("packet_loss_percent", &R::PacketLossPercent),
                      Field("last_checked", &R::LastChecked));
TARNWICK_JSON_MEMBERS(PingData, Field("internet_status", &R::InternetStatus),
                      Field("targets", &R::Targets));
TARNWICK_JSON_MEMBERS(DNSTestResult, Field("server", &R::Server), Field("domain", &R::Domain),
                      Field("resolved", &R::Resolved),
                      Field("response_time_ms", &R::ResponseTimeMs),
                      OmitEmpty("resolved_ips", &R::ResolvedIPs));
TARNWICK_JSON_MEMBERS(DNSData, Field("configured_servers", &R::ConfiguredServers),
                      Field("tests", &R::Tests));
TARNWICK_JSON_MEMBERS(Alert, Field("level", &R::Level), Field("type", &R::Type),
                      Field("message", &R::Message), OmitEmpty("value", &R::Value),
                      Field("created_at", &R::CreatedAt));
TARNWICK_JSON_MEMBERS(AlertsData, Field("alerts", &R::Alerts), Field("total", &R::Total));
TARNWICK_JSON_MEMBERS(HistorySample, Field("timestamp", &R::Timestamp),
                      Field("cpu_usage_percent", &R::CPUUsagePercent),
                      Field("memory_usage_percent", &R::MemoryUsagePercent),
                      Field("swap_usage_percent", &R::SwapUsagePercent),
                      Field("disk_usage_percent", &R::DiskUsagePercent),
                      Field("load_average_one_minute", &R::LoadAverageOneMinute),
                      Field("network_rx_bytes", &R::NetworkRxBytes),
                      Field("network_tx_bytes", &R::NetworkTxBytes),
                      Field("top_processes", &R::TopProcesses));
TARNWICK_JSON_MEMBERS(HistoryData, Field("interval_seconds", &R::IntervalSeconds),
                      Field("history_minutes", &R::HistoryMinutes), Field("capacity", &R::Capacity),
                      Field("sample_count", &R::SampleCount), Field("samples", &R::Samples));
TARNWICK_JSON_MEMBERS(ProcessHistorySample, Field("timestamp", &R::Timestamp),
                      Field("top_cpu", &R::TopCPU), Field("top_memory", &R::TopMemory));
TARNWICK_JSON_MEMBERS(ProcessHistoryData, Field("interval_seconds", &R::IntervalSeconds),
                      Field("history_minutes", &R::HistoryMinutes), Field("samples", &R::Samples));
// virtualization, manufacturer and model are wrapped in OmitEmpty; the other eleven use Field.
TARNWICK_JSON_MEMBERS(SystemData, Field("hostname", &R::Hostname), Field("os", &R::OS),
                      Field("os_version", &R::OSVersion), Field("kernel", &R::Kernel),
                      Field("architecture", &R::Architecture), Field("timezone", &R::Timezone),
                      Field("uptime_seconds", &R::UptimeSeconds), Field("boot_time", &R::BootTime),
                      OmitEmpty("virtualization", &R::Virtualization),
                      OmitEmpty("manufacturer", &R::Manufacturer), OmitEmpty("model", &R::Model),
                      Field("cpu_cores", &R::CPUCores),
                      Field("total_memory_bytes", &R::TotalMemoryBytes),
                      Field("temperature_celsius", &R::TemperatureCelsius));
// Renaming a member here changes only the pointer side; the key strings fix the JSON names, such
// as "cpu_usage_percent" for CPUPercent.
TARNWICK_JSON_MEMBERS(
    StatusData, Field("server_name", &R::ServerName), Field("hostname", &R::Hostname),
    Field("status", &R::Status), Field("uptime_seconds", &R::UptimeSeconds), Field("os", &R::OS),
    Field("kernel", &R::Kernel), Field("architecture", &R::Architecture),
    Field("agent_version", &R::AgentVersion), Field("cpu_usage_percent", &R::CPUPercent),
    Field("memory_usage_percent", &R::MemoryUsagePercent),
    Field("disk_usage_percent", &R::DiskUsagePercent), Field("load_average", &R::LoadAverage),
    Field("internet_status", &R::InternetStatus), Field("last_updated", &R::LastUpdated));
TARNWICK_JSON_MEMBERS(DashboardStatus, Field("server_name", &R::ServerName),
                      Field("hostname", &R::Hostname), Field("status", &R::Status),
                      Field("uptime_seconds", &R::UptimeSeconds),
                      Field("internet_status", &R::InternetStatus),
                      Field("last_updated", &R::LastUpdated));
TARNWICK_JSON_MEMBERS(DashboardCPU, Field("usage_percent", &R::UsagePercent),
                      Field("cores", &R::Cores), Field("load_average", &R::LoadAverage));
TARNWICK_JSON_MEMBERS(DashboardMemory, Field("usage_percent", &R::UsagePercent),
                      Field("total_bytes", &R::TotalBytes), Field("used_bytes", &R::UsedBytes));
TARNWICK_JSON_MEMBERS(DashboardDisk, Field("mount_point", &R::MountPoint),
                      Field("usage_percent", &R::UsagePercent),
                      Field("total_bytes", &R::TotalBytes), Field("used_bytes", &R::UsedBytes));
// The nested members each resolve through their own tables above, so this specialization only
// names the nine top-level keys.
TARNWICK_JSON_MEMBERS(DashboardData, Field("status", &R::Status), Field("cpu", &R::CPU),
                      Field("memory", &R::Memory), Field("disk", &R::Disk),
                      Field("alerts_count", &R::AlertsCount),
                      Field("ports_with_issues", &R::PortsWithIssues), Field("top_cpu", &R::TopCPU),
                      Field("top_memory", &R::TopMemory),
                      Field("recent_history", &R::RecentHistory));

#undef TARNWICK_JSON_MEMBERS

}  // namespace tarnwick::records
