#pragma once

// The services probe: systemd's manager over the system bus, systemctl where there is none.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/host_fs.hpp"
#include "base/logger.hpp"
#include "records/records.hpp"

namespace tarnwick::systemd {
class ManagerClient;
struct UnitRow;
}  // namespace tarnwick::systemd

namespace tarnwick::collector {

namespace r = tarnwick::records;

/// One unit line of the systemctl listing.
struct ServiceLine {
  std::string Name;     ///< the first field after an optional marker field
  std::string Status;   ///< the third such field, as printed
  bool Active = false;  ///< Status equals "active" ignoring case

  bool operator==(const ServiceLine&) const = default;
};

/// Parses the output of "systemctl list-units --type=service --all --no-pager --no-legend".
/// A leading marker field (systemctl's "●" before failed and not-found units, or any other
/// field made only of non-ASCII bytes, or "*" as printed without UTF-8) is skipped; then
/// lines with fewer than 4 fields are skipped; a line longer than 64 KiB ends the parse,
/// keeping the lines before it. Pure.
std::vector<ServiceLine> ParseServiceList(std::string_view text);

/// True when a unit-file state is exactly "enabled" or "static" (blanks trimmed), the two
/// answers for which `systemctl is-enabled` reports a unit that starts by itself.
bool ServiceEnabledFromOutput(std::string_view output);

/// What the batched `systemctl show` tells of one unit.
struct UnitFacts {
  std::string Description;  ///< trimmed at both ends
  bool Enabled = false;     ///< ServiceEnabledFromOutput of UnitFileState

  bool operator==(const UnitFacts&) const = default;
};

/// Parses "systemctl show --property=Id,Description,UnitFileState U…": blocks of KEY=value
/// lines separated by blank lines, keyed by their Id. Blocks without an Id are dropped.
/// Pure.
std::unordered_map<std::string, UnitFacts> ParseUnitFacts(std::string_view text);

/// When facts asked about a set of units (descriptions, enabled states) must be asked
/// again: they change rarely and cost a call per unit, so they are kept until the set of
/// units changes or kMaxAge passes. Not thread-safe.
class KeptForUnits {
 public:
  using Clock = std::chrono::steady_clock;
  /// How long the facts are kept at most.
  static constexpr auto kMaxAge = std::chrono::seconds(60);

  /// True when the facts kept do not serve `names` (sorted, without repeats) at `now`;
  /// what was kept is then forgotten until Remember.
  bool Stale(const std::vector<std::string_view>& names, Clock::time_point now);
  /// The facts for `names` were asked at `now`.
  void Remember(const std::vector<std::string_view>& names, Clock::time_point now);

 private:
  std::vector<std::string> units_;  // sorted names the kept facts were asked for
  std::optional<Clock::time_point> askedAt_;
};

/// The sorted names of `items` without repeats, `name` giving each one's name: views into
/// `items`, valid while they are.
template <class Items, class Name>
std::vector<std::string_view> SortedUnitNames(const Items& items, Name name) {
  std::vector<std::string_view> names;
  names.reserve(items.size());
  for (const auto& item : items) names.push_back(name(item));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

/// The systemd service units, listed by systemctl every collection. Descriptions and
/// enabled states change rarely and cost a child per unit to ask one by one, so they come
/// from one batched `systemctl show` for all listed units and are kept until the set of
/// listed units changes or kMaxAge passes. At most two children per collection, usually
/// one. Thread-safe (collections are serialized by an internal lock).
class ServiceCatalog {
 public:
  using Clock = KeptForUnits::Clock;
  /// How long descriptions and enabled states are kept at most.
  static constexpr auto kMaxAge = KeptForUnits::kMaxAge;

  /// `now` is the time source for the age of the kept facts (tests inject one).
  explicit ServiceCatalog(std::function<Clock::time_point()> now = Clock::now);

  /// Absent list and no error without systemctl on PATH; absent list and the error when
  /// the listing fails; absent list when no line qualifies. A failed or killed `show`
  /// leaves descriptions empty and enabled false for this collection and is retried on
  /// the next. Children run under `ctx`; systemctl is looked up on PATH once per call.
  base::Result<r::List<r::ServiceInfo>> Collect(const base::Context& ctx);

 private:
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  KeptForUnits kept_;
  std::unordered_map<std::string, UnitFacts> facts_;
};

/// One collection with a catalog of its own (nothing kept): the listing plus one `show`.
base::Result<r::List<r::ServiceInfo>> CollectServices(const base::Context& ctx);

/// True when `a` comes before `b` in `systemctl list-units`: names compared ignoring ASCII
/// case as strcasecmp does (so "_x" sorts before "A"), equal ones by their bytes. Pure.
bool ListUnitsBefore(std::string_view a, std::string_view b);

/// The records for the manager's rows, ordered by ListUnitsBefore: name, the active state as
/// status, active when it is "active" ignoring case, the description trimmed, enabled from
/// `enabled` by name (false when absent). Absent list when there are no rows. Takes the
/// rows' texts. Pure.
r::List<r::ServiceInfo> ServicesFromRows(std::vector<systemd::UnitRow>&& rows,
                                         const std::unordered_map<std::string, bool>& enabled);

/// The services probe of the running agent. Where systemd runs (/run/systemd/system exists
/// under `host`) every collection asks the manager for its service units in one call,
/// sent by Begin at the start of the collection when the connection is up;
/// unit-file states are asked per unit and kept until the set of units changes or
/// KeptForUnits::kMaxAge passes. The bus gets at most kBusBudget per collection. Without
/// systemd, or when the bus refuses, the collection goes through the systemctl catalog
/// exactly as without a bus; a manager that does not answer in time fails the collection
/// instead (systemctl would wait on the same manager). Each change of the source is logged
/// once, not every collection. Thread-safe (collections are serialized by a lock).
class ServicesProbe {
 public:
  using Clock = ServiceCatalog::Clock;
  /// The longest one collection waits on the bus, all calls together.
  static constexpr auto kBusBudget = std::chrono::seconds(1);

  /// `manager` answers for systemd (the system bus in production); `log` may be null.
  ServicesProbe(base::HostFs host, std::shared_ptr<systemd::ManagerClient> manager,
                std::shared_ptr<base::Logger> log,
                std::function<Clock::time_point()> now = Clock::now);
  ~ServicesProbe();
  ServicesProbe(const ServicesProbe&) = delete;
  ServicesProbe& operator=(const ServicesProbe&) = delete;

  /// Where systemd runs, sends the listing question now, so that its answer comes in while
  /// the rest of the collection runs (the CPU samples take two seconds). Never waits.
  void Begin();
  /// The services as CollectServices defines them. Errors: the systemctl listing's, or the
  /// bus's when the manager did not answer within kBusBudget; a context that has already
  /// ended is an error too.
  base::Result<r::List<r::ServiceInfo>> Collect(const base::Context& ctx);

 private:
  enum class Source { kNone, kBus, kSystemctl, kSilentBus };
  base::Result<r::List<r::ServiceInfo>> fromBus(const base::Context& ctx);
  // Logs a change of the source the services come from; `why` says what made it.
  void note(Source now, bool warn, const std::string& why);

  base::HostFs host_;
  std::shared_ptr<systemd::ManagerClient> manager_;
  std::shared_ptr<base::Logger> log_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  ServiceCatalog systemctl_;
  Source source_ = Source::kNone;
  KeptForUnits kept_;
  std::unordered_map<std::string, bool> enabled_;
};

}  // namespace tarnwick::collector
