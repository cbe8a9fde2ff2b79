// The configuration file: defaults, loading, validation and atomic saving.
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "auth/token.hpp"
#include "base/host_fs.hpp"
#include "base/paths.hpp"
#include "base/replace_file.hpp"
#include "base/strings.hpp"
#include "base/unique_fd.hpp"
#include "records/json.hpp"

// The file's members, in file order; the record's path is never written.
namespace tarnwick::records {

template <>
struct JsonMembers<config::MonitoredPort> {
  using R = config::MonitoredPort;
  static constexpr auto members =
      std::make_tuple(Field("name", &R::Name), Field("port", &R::Port),
                      Field("protocol", &R::Protocol), Field("enabled", &R::Enabled));
};

template <>
struct JsonMembers<config::PingTarget> {
  using R = config::PingTarget;
  static constexpr auto members = std::make_tuple(Field("name", &R::Name), Field("host", &R::Host),
                                                  Field("enabled", &R::Enabled));
};

template <>
struct JsonMembers<config::DNSTarget> {
  using R = config::DNSTarget;
  static constexpr auto members = std::make_tuple(
      Field("name", &R::Name), Field("server", &R::Server), Field("enabled", &R::Enabled));
};

template <>
struct JsonMembers<config::NotificationChannel> {
  using R = config::NotificationChannel;
  static constexpr auto members =
      std::make_tuple(Field("name", &R::Name), Field("type", &R::Type), Field("url", &R::Url),
                      OmitEmpty("token", &R::Token), OmitEmpty("min_level", &R::MinLevel),
                      Field("enabled", &R::Enabled), OmitEmpty("ca_file", &R::CaFile));
};

template <>
struct JsonMembers<config::Thresholds> {
  using R = config::Thresholds;
  static constexpr auto members =
      std::make_tuple(Field("cpu_warning_percent", &R::CPUWarningPercent),
                      Field("memory_warning_percent", &R::MemoryWarningPercent),
                      Field("disk_warning_percent", &R::DiskWarningPercent),
                      Field("disk_critical_percent", &R::DiskCriticalPercent),
                      Field("swap_warning_percent", &R::SwapWarningPercent),
                      Field("load_warning_multiplier", &R::LoadWarningMultiplier),
                      Field("ping_latency_warning_ms", &R::PingLatencyWarningMs),
                      Field("process_cpu_warning_percent", &R::ProcessCPUWarningPercent));
};

template <>
struct JsonMembers<config::Config> {
  using R = config::Config;
  static constexpr auto members = std::make_tuple(
      Field("server_name", &R::ServerName), Field("listen_host", &R::ListenHost),
      Field("listen_port", &R::ListenPort), Field("token", &R::Token),
      Field("history_minutes", &R::HistoryMinutes),
      Field("collect_interval_seconds", &R::CollectIntervalSeconds),
      Field("ping_interval_seconds", &R::PingIntervalSeconds),
      Field("port_check_interval_seconds", &R::PortCheckIntervalSeconds),
      Field("monitored_ports", &R::MonitoredPorts), Field("ping_targets", &R::PingTargets),
      Field("dns_targets", &R::DNSTargets), Field("thresholds", &R::Thresholds),
      Field("demonstration", &R::Demonstration), OmitEmpty("notifications", &R::Notifications),
      OmitEmpty("notify_after_seconds", &R::NotifyAfterSeconds),
      OmitEmpty("alert_failed_services", &R::AlertFailedServices),
      OmitEmpty("tls_cert_file", &R::TlsCertFile), OmitEmpty("tls_key_file", &R::TlsKeyFile));
};

}  // namespace tarnwick::records

namespace tarnwick::config {

namespace json = boost::json;

namespace {

constexpr int64_t kDefaultListenPort = 9091;
constexpr int64_t kMaxPort = 65535;
constexpr int64_t kDefaultHistoryMinutes = 30;
constexpr int64_t kDefaultCollectInterval = 10;
constexpr int64_t kDefaultPingInterval = 60;
constexpr int64_t kDefaultPortCheckInterval = 30;
constexpr int64_t kFallbackHistoryCapacity = 180;
constexpr const char* kDefaultServerName = "My Linux Server";
constexpr const char* kDefaultListenHost = "0.0.0.0";

// ---------------------------------------------------------------------------------------
// Decoding over an existing record. Every decode function leaves the target untouched for
// JSON null and for members absent from the object, so defaults survive; a value of the
// wrong kind stops the decode with a description naming where it was found.

struct Decoder {
  std::string err;

  bool fail(const std::string& where, std::string_view what) {
    err = where + ": " + std::string(what);
    return false;
  }

  static std::string_view kindName(const json::value& v) {
    switch (v.kind()) {
      case json::kind::null:
        return "null";
      case json::kind::bool_:
        return "boolean";
      case json::kind::int64:
      case json::kind::uint64:
      case json::kind::double_:
        return "number";
      case json::kind::string:
        return "string";
      case json::kind::array:
        return "array";
      case json::kind::object:
        return "object";
    }
    return "value";
  }

  bool wrongKind(const std::string& where, const json::value& v, std::string_view want) {
    return fail(where, "cannot use " + std::string(kindName(v)) + " as " + std::string(want));
  }

  bool decode(const json::value& v, std::string& out, const std::string& where) {
    if (v.is_null()) return true;
    if (!v.is_string()) return wrongKind(where, v, "text");
    const auto& s = v.get_string();
    out.assign(s.data(), s.size());
    return true;
  }

  bool decode(const json::value& v, bool& out, const std::string& where) {
    if (v.is_null()) return true;
    if (!v.is_bool()) return wrongKind(where, v, "boolean");
    out = v.get_bool();
    return true;
  }

  bool decode(const json::value& v, int64_t& out, const std::string& where) {
    if (v.is_null()) return true;
    if (v.is_int64()) {
      out = v.get_int64();
      return true;
    }
    // The parser keeps integers that do not fit int64 as uint64 (or as double beyond
    // that); fractions and exponents always come out as double.
    if (v.is_uint64()) return fail(where, "number out of integer range");
    if (v.is_double()) return fail(where, "number is not an integer");
    return wrongKind(where, v, "integer");
  }

  bool decode(const json::value& v, double& out, const std::string& where) {
    if (v.is_null()) return true;
    if (!v.is_number()) return wrongKind(where, v, "number");
    out = v.to_number<double>();
    return true;
  }

  // An optional number: null or absence leaves it unset.
  bool decode(const json::value& v, std::optional<int64_t>& out, const std::string& where) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    int64_t n = 0;
    if (!decode(v, n, where)) return false;
    out = n;
    return true;
  }

  // Finds the member for `key`: the exact spelling wins, otherwise the last member whose
  // key matches ignoring ASCII case (a later duplicate overrides an earlier one).
  static const json::value* member(const json::object& o, std::string_view key) {
    if (auto it = o.find(key); it != o.end()) return &it->value();
    const json::value* found = nullptr;
    for (const auto& kv : o) {
      if (base::EqualFold(std::string_view(kv.key().data(), kv.key().size()), key)) {
        found = &kv.value();
      }
    }
    return found;
  }

  template <class T>
  bool field(const json::object& o, std::string_view key, T& out, const std::string& where) {
    const json::value* v = member(o, key);
    if (v == nullptr) return true;
    return decode(*v, out, where.empty() ? std::string(key) : where + "." + std::string(key));
  }

  // Returns the object to decode from, or nullptr when there is nothing to do (null) or
  // the value is not an object (then err is set).
  const json::object* object(const json::value& v, const std::string& where, bool* ok) {
    *ok = true;
    if (v.is_null()) return nullptr;
    if (!v.is_object()) {
      *ok = wrongKind(where, v, "object");
      return nullptr;
    }
    return &v.get_object();
  }

  // A record decodes member by member, through the same table that writes the file.
  template <records::JsonRecord R>
  bool decode(const json::value& v, R& r, const std::string& where) {
    bool ok;
    const auto* o = object(v, where.empty() ? "configuration" : where, &ok);
    if (o == nullptr) return ok;
    return std::apply(
        [&](const auto&... m) { return (field(*o, m.key, r.*(m.ptr), where) && ...); },
        records::JsonMembers<R>::members);
  }

  // A list replaces the current one; each entry is decoded over the current entry at the
  // same position, entries past its end start from empty values. null makes it absent.
  template <class E>
  bool decode(const json::value& v, std::optional<std::vector<E>>& out, const std::string& where) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    if (!v.is_array()) return wrongKind(where, v, "list");
    const auto& arr = v.get_array();
    std::vector<E> next;
    next.reserve(arr.size());
    for (size_t i = 0; i < arr.size(); ++i) {
      E entry = (out && i < out->size()) ? (*out)[i] : E{};
      if (!decode(arr[i], entry, where + "[" + std::to_string(i) + "]")) return false;
      next.push_back(std::move(entry));
    }
    out = std::move(next);
    return true;
  }
};

// Parses `text` and decodes it over `cfg`. Returns the decoder's description on failure.
std::optional<std::string> decodeText(std::string_view text, Config& cfg) {
  json::parse_options opts;
  // Invalid UTF-8 inside strings is kept (and written as U+FFFD later) rather than
  // rejecting the whole file over one bad byte in a display name.
  opts.allow_invalid_utf8 = true;
  json::parser p(json::storage_ptr(), opts);
  boost::system::error_code ec;
  const size_t used = p.write(text.data(), text.size(), ec);
  if (ec) {
    return "invalid JSON at offset " + std::to_string(used) + ": " + ec.message();
  }
  json::value v = p.release();
  Decoder d;
  if (!d.decode(v, cfg, "")) return d.err;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Encoding.

// The file text, or nullopt when a value cannot be written (a non-finite threshold).
std::optional<std::string> encode(const Config& c) {
  records::JsonWriter w(/*indent=*/true);
  records::WriteJson(w, c);
  if (!w.Ok()) return std::nullopt;
  std::string text = w.Take();
  text += '\n';
  return text;
}

// ---------------------------------------------------------------------------------------
// File system steps of Save.

// A configuration path that is a symbolic link is written through to the file it names,
// so the link itself stays in place.
std::string resolveLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  return base::RealPath(path).value_or(path);
}

}  // namespace

std::string DefaultPath() { return std::string(kConfigDir) + "/config.json"; }

std::vector<MonitoredPort> DefaultMonitoredPorts() {
  return {
      {"HTTP", 80, "tcp", true},     {"HTTPS", 443, "tcp", true},
      {"MySQL", 3306, "tcp", true},  {"PostgreSQL", 5432, "tcp", false},
      {"Redis", 6379, "tcp", false}, {"SSH", 22, "tcp", false},
  };
}

std::vector<PingTarget> DefaultPingTargets() {
  return {{"Cloudflare DNS", "1.1.1.1", true}, {"Google DNS", "8.8.8.8", true}};
}

std::vector<DNSTarget> DefaultDNSTargets() {
  return {{"Cloudflare", "1.1.1.1", true}, {"Google", "8.8.8.8", true}};
}

struct Thresholds DefaultThresholds() {
  struct Thresholds t;
  t.CPUWarningPercent = 90;
  t.MemoryWarningPercent = 90;
  t.DiskWarningPercent = 90;
  t.DiskCriticalPercent = 95;
  t.SwapWarningPercent = 80;
  t.LoadWarningMultiplier = 2;
  t.PingLatencyWarningMs = 200;
  t.ProcessCPUWarningPercent = 80;
  return t;
}

Config Default() {
  Config c;
  c.ServerName = kDefaultServerName;
  c.ListenHost = kDefaultListenHost;
  c.ListenPort = kDefaultListenPort;
  c.HistoryMinutes = kDefaultHistoryMinutes;
  c.CollectIntervalSeconds = kDefaultCollectInterval;
  c.PingIntervalSeconds = kDefaultPingInterval;
  c.PortCheckIntervalSeconds = kDefaultPortCheckInterval;
  c.MonitoredPorts = DefaultMonitoredPorts();
  c.PingTargets = DefaultPingTargets();
  c.DNSTargets = DefaultDNSTargets();
  c.Thresholds = DefaultThresholds();
  c.path = DefaultPath();
  return c;
}

void Config::ApplyDefaults() {
  if (ListenPort == 0) ListenPort = kDefaultListenPort;
  if (ListenHost.empty()) ListenHost = kDefaultListenHost;
  if (ServerName.empty()) ServerName = kDefaultServerName;
  if (HistoryMinutes < 1) HistoryMinutes = kDefaultHistoryMinutes;
  if (CollectIntervalSeconds < 1) CollectIntervalSeconds = kDefaultCollectInterval;
  if (PingIntervalSeconds < 1) PingIntervalSeconds = kDefaultPingInterval;
  if (PortCheckIntervalSeconds < 1) PortCheckIntervalSeconds = kDefaultPortCheckInterval;
  if (!MonitoredPorts || MonitoredPorts->empty()) MonitoredPorts = DefaultMonitoredPorts();
  if (!PingTargets || PingTargets->empty()) PingTargets = DefaultPingTargets();
  if (!DNSTargets || DNSTargets->empty()) DNSTargets = DefaultDNSTargets();
  if (NotifyAfterSeconds && *NotifyAfterSeconds < 0) NotifyAfterSeconds.reset();
  const struct Thresholds d = DefaultThresholds();
  auto fix = [](double& v, double def) {
    if (v == 0) v = def;
  };
  fix(Thresholds.CPUWarningPercent, d.CPUWarningPercent);
  fix(Thresholds.MemoryWarningPercent, d.MemoryWarningPercent);
  fix(Thresholds.DiskWarningPercent, d.DiskWarningPercent);
  fix(Thresholds.DiskCriticalPercent, d.DiskCriticalPercent);
  fix(Thresholds.SwapWarningPercent, d.SwapWarningPercent);
  fix(Thresholds.LoadWarningMultiplier, d.LoadWarningMultiplier);
  fix(Thresholds.PingLatencyWarningMs, d.PingLatencyWarningMs);
  fix(Thresholds.ProcessCPUWarningPercent, d.ProcessCPUWarningPercent);
}

namespace {

// Far above any real configuration, far below what would strain memory. Anything but a
// regular file is refused before a byte is read.
constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;

}  // namespace

base::Result<Config> Load(const std::string& path, Config* defaults) {
  const std::string p = path.empty() ? DefaultPath() : path;
  Config cfg = Default();
  cfg.path = p;
  auto text = base::ReadRegularFile(p, kMaxConfigBytes);
  if (!text.ok()) {
    if (text.error().notFound()) {
      if (defaults != nullptr) *defaults = cfg;
      return text.error().wrap("reading config " + p);
    }
    return text.error().wrap("reading config " + p);
  }
  if (auto err = decodeText(*text, cfg)) return base::Error{"parsing config " + p + ": " + *err, 0};
  cfg.path = p;
  cfg.ApplyDefaults();
  return cfg;
}

std::string Encode(const Config& cfg) {
  auto text = encode(cfg);
  return text ? *text : std::string();
}

base::Status Config::Save() {
  if (path.empty()) path = DefaultPath();
  const std::string target = resolveLink(path);
  if (auto s = base::MakeDirs(base::DirOf(target), 0755); !s.ok())
    return s.error().wrap("creating config dir");
  auto text = encode(*this);
  if (!text) return base::Error{"encoding config: a threshold is not a finite number", 0};
  if (auto s = base::ReplaceFile(target, 0600, *text); !s.ok())
    return s.error().wrap("writing config");
  if (::chmod(target.c_str(), 0600) != 0) {
    return base::SystemError(errno, "setting config permissions");
  }
  return {};
}

base::Result<bool> Config::EnsureToken() {
  if (auth::IsValidToken(Token)) return false;
  auto token = auth::Generate();
  if (!token.ok()) return token.error();
  Token = std::move(*token);
  if (auto s = Save(); !s.ok()) return s.error();
  return true;
}

base::Status Config::RotateToken() {
  auto token = auth::Generate();
  if (!token.ok()) return token.error();
  Token = std::move(*token);
  return Save();
}

int64_t Config::NotifyAfter() const {
  return NotifyAfterSeconds.value_or(kDefaultNotifyAfterSeconds);
}

int64_t Config::HistoryCapacity() const {
  const int64_t minutes = HistoryMinutes > 0 ? HistoryMinutes : kDefaultHistoryMinutes;
  const int64_t interval =
      CollectIntervalSeconds > 0 ? CollectIntervalSeconds : kDefaultCollectInterval;
  int64_t capacity;
  if (minutes <= INT64_MAX / 60) {
    capacity = minutes * 60 / interval;
  } else {
    // minutes × 60 would overflow: split minutes = q × interval + r, so the quotient is
    // q × 60 + ⌊r × 60 ÷ interval⌋, and the second term is summed without a product.
    const int64_t q = minutes / interval;
    if (q >= kMaxHistoryCapacity) return kMaxHistoryCapacity;
    const auto r = static_cast<uint64_t>(minutes % interval);
    const auto d = static_cast<uint64_t>(interval);
    uint64_t acc = 0;  // stays below d, and r < d, so acc + r never wraps
    int64_t extra = 0;
    for (int i = 0; i < 60; ++i) {
      acc += r;
      if (acc >= d) {
        acc -= d;
        ++extra;
      }
    }
    capacity = q * 60 + extra;
  }
  if (capacity < 1) return kFallbackHistoryCapacity;
  return capacity < kMaxHistoryCapacity ? capacity : kMaxHistoryCapacity;
}

int64_t ResolvePort(int64_t flagPort, const Config* cfg) {
  // A number that is no TCP port is repaired like the other out-of-range settings: the
  // next source, in the end the default, applies instead of a listener that cannot start.
  auto isPort = [](int64_t p) { return p >= 1 && p <= kMaxPort; };
  if (isPort(flagPort)) return flagPort;
  if (const char* env = std::getenv("TARNWICK_PORT"); env != nullptr && *env != '\0') {
    if (auto v = base::ParseI64(env); v && isPort(*v)) return *v;
  }
  if (cfg != nullptr && isPort(cfg->ListenPort)) return cfg->ListenPort;
  return kDefaultListenPort;
}

}  // namespace tarnwick::config
