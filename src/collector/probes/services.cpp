// Services: systemd's manager over the bus, or the systemctl listing every collection;
// enabled states (and systemctl's descriptions) kept.
#include "collector/probes/services.hpp"

#include <algorithm>
#include <cerrno>
#include <numeric>

#include "base/runner.hpp"
#include "base/strings.hpp"
#include "systemd/bus.hpp"

namespace tarnwick::collector {

namespace {

// Runs systemctl (at `program`, found once per collection) with `args`; its standard
// output on exit status 0, else an error.
base::Result<std::string> systemctl(const base::Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args) {
  // The child's standard output is the only stream captured; an error from starting or running it
  // and a failure of the finished child are both wrapped with "systemctl".
  auto res = base::RunChild(ctx, program, args, base::ChildOutput::kStdout);
  if (!res.ok()) return res.error().wrap("systemctl");
  if (auto failure = res->Failure()) return failure->wrap("systemctl");
  return std::move(res->output);
}

// systemctl marks failed and not-found units with a glyph column before the name ("●",
// or "*" without a UTF-8 locale). Unit names are ASCII and never "*".
bool isMarker(std::string_view field) {
  // "*" is the marker as systemctl prints it without a UTF-8 locale.
  if (field == "*") return true;
  // In UTF-8, "●" is made only of bytes of 0x80 and above, so any field made only of such bytes
  // counts as the marker.
  return std::all_of(field.begin(), field.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

std::vector<ServiceLine> ParseServiceList(std::string_view text) {
  std::vector<ServiceLine> out;
  for (std::string_view line : base::OutputLines(text)) {
    auto f = base::Fields(line);
    // The marker is dropped before the fields are counted. So "● foo.service not-found inactive
    // dead foo.service" gives the name "foo.service", the status "inactive" and Active false.
    if (!f.empty() && isMarker(f[0])) f.erase(f.begin());
    // Index 2 is the ACTIVE column (UNIT LOAD ACTIVE SUB …). Shorter lines are skipped.
    if (f.size() >= 4) {
      out.push_back(
          ServiceLine{std::string(f[0]), std::string(f[2]), base::EqualFold(f[2], "active")});
    }
  }
  return out;
}

bool ServiceEnabledFromOutput(std::string_view output) {
  std::string_view s = base::TrimSpace(output);
  // Trimming happens first, so "enabled\n" counts. Other states such as "enabled-runtime",
  // "disabled" or "masked" are false.
  return s == "enabled" || s == "static";
}

std::unordered_map<std::string, UnitFacts> ParseUnitFacts(std::string_view text) {
  std::unordered_map<std::string, UnitFacts> out;
  std::string id;
  UnitFacts facts;
  // Ends a block. A later block with the same Id replaces the earlier one. A block without an Id
  // is thrown away by the reset of `facts`.
  const auto flush = [&] {
    if (!id.empty()) out.insert_or_assign(std::move(id), std::move(facts));
    id.clear();
    facts = UnitFacts{};
  };
  for (std::string_view line : base::OutputLines(text)) {
    if (base::TrimSpace(line).empty()) {
      flush();
      continue;
    }
    const size_t eq = line.find('=');
    // Lines without '=' are ignored. Keys are not trimmed, so " Id=x" sets nothing.
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "Id") {
      id = std::string(base::TrimSpace(value));
    } else if (key == "Description") {
      facts.Description = std::string(base::TrimSpace(value));
    } else if (key == "UnitFileState") {
      facts.Enabled = ServiceEnabledFromOutput(value);
    }
  }
  // The last block usually has no blank line after it, so this flush is what stores it.
  flush();
  return out;
}

bool KeptForUnits::Stale(const std::vector<std::string_view>& names, Clock::time_point now) {
  // The kept facts are fresh only when they were asked before, are younger than kMaxAge, and were
  // asked for exactly these names in order. With a question asked at 0 s, the same set is fresh at
  // 59 s and stale at 60 s.
  if (askedAt_ && now - *askedAt_ < kMaxAge &&
      std::equal(names.begin(), names.end(), units_.begin(), units_.end())) {
    return false;
  }
  // The kept set is forgotten here, so a refresh that then fails is stale again on the next call
  // rather than counted as kept.
  units_.clear();
  askedAt_.reset();
  return true;
}

void KeptForUnits::Remember(const std::vector<std::string_view>& names, Clock::time_point now) {
  // The names are views into the caller's lines, so they are copied into owned strings.
  units_.assign(names.begin(), names.end());
  askedAt_ = now;
}

ServiceCatalog::ServiceCatalog(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

base::Result<r::List<r::ServiceInfo>> ServiceCatalog::Collect(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  const std::optional<std::string> program = base::LookPath("systemctl");
  // Without systemctl on PATH the result is an absent list and no error.
  if (!program) return r::List<r::ServiceInfo>{};
  auto listing = systemctl(ctx, *program,
                           {"list-units", "--type=service", "--all", "--no-pager", "--no-legend"});
  if (!listing.ok()) return listing.error().wrap("listing services");
  std::vector<ServiceLine> lines = ParseServiceList(*listing);
  // No qualifying line gives an absent list, and no `show` runs.
  if (lines.empty()) return r::List<r::ServiceInfo>{};

  const std::vector<std::string_view> names =
      SortedUnitNames(lines, [](const ServiceLine& l) { return std::string_view(l.Name); });
  const auto now = now_();
  if (kept_.Stale(names, now)) {
    // The facts are cleared before asking, so a failed `show` leaves descriptions empty and
    // enabled false for this collection.
    facts_.clear();
    // A unit may be named like an option ("-x.service" is valid): after "--" it is a name.
    std::vector<std::string> args{"show", "--property=Id,Description,UnitFileState", "--"};
    args.insert(args.end(), names.begin(), names.end());
    if (auto shown = systemctl(ctx, *program, args); shown.ok()) {
      facts_ = ParseUnitFacts(*shown);
      // The set is remembered only when `show` succeeded, so a failure is retried on the next
      // collection.
      kept_.Remember(names, now);
    }
  }

  r::List<r::ServiceInfo> list;
  list.emplace();
  list->reserve(lines.size());
  for (ServiceLine& line : lines) {
    r::ServiceInfo s;
    s.Name = std::move(line.Name);
    s.Status = std::move(line.Status);
    s.Active = line.Active;
    if (auto it = facts_.find(s.Name); it != facts_.end()) {
      s.Description = it->second.Description;
      s.Enabled = it->second.Enabled;
    }
    list->push_back(std::move(s));
  }
  return list;
}

base::Result<r::List<r::ServiceInfo>> CollectServices(const base::Context& ctx) {
  // A new catalog has nothing kept, so the listing is always followed by a `show`.
  ServiceCatalog once;
  return once.Collect(ctx);
}

bool ListUnitsBefore(std::string_view a, std::string_view b) {
  // strcasecmp folds to lower case, so "_" (0x5f) sorts before letters of either case.
  const auto lower = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a')
                                  : static_cast<unsigned char>(c);
  };
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = lower(a[i]), y = lower(b[i]);
    // The first differing byte after lowering decides. For "_x" and "Ax", '_' (0x5f) is compared
    // with 'a' (0x61), so "_x" comes first.
    if (x != y) return x < y;
  }
  // A name that is a prefix of the other, ignoring case, comes first: "a" before "a.service".
  if (a.size() != b.size()) return a.size() < b.size();
  // Names equal ignoring case are ordered by their bytes, "A" before "a", so the order stays total
  // and the sort is well-defined.
  return a < b;
}

r::List<r::ServiceInfo> ServicesFromRows(std::vector<systemd::UnitRow>&& rows,
                                         const std::unordered_map<std::string, bool>& enabled) {
  // No rows gives an absent list.
  if (rows.empty()) return {};
  // Ordered by index, so the sort moves no texts.
  std::vector<uint32_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return ListUnitsBefore(rows[a].Name, rows[b].Name); });
  r::List<r::ServiceInfo> list;
  list.emplace();
  list->reserve(rows.size());
  for (uint32_t i : order) {
    systemd::UnitRow& row = rows[i];
    r::ServiceInfo& s = list->emplace_back();
    // The lookup must come before Name is moved out on the next line.
    if (auto it = enabled.find(row.Name); it != enabled.end()) s.Enabled = it->second;
    s.Name = std::move(row.Name);
    // Active is computed before ActiveState is moved into Status.
    s.Active = base::EqualFold(row.ActiveState, "active");
    s.Status = std::move(row.ActiveState);
    const std::string_view trimmed = base::TrimSpace(row.Description);
    // An untrimmed description is moved. Otherwise the trimmed view, which points into
    // row.Description, is copied.
    if (trimmed.size() == row.Description.size()) {
      s.Description = std::move(row.Description);
    } else {
      s.Description = std::string(trimmed);
    }
  }
  return list;
}

ServicesProbe::ServicesProbe(base::HostFs host, std::shared_ptr<systemd::ManagerClient> manager,
                             std::shared_ptr<base::Logger> log,
                             std::function<Clock::time_point()> now)
    : host_(std::move(host)),
      manager_(std::move(manager)),
      log_(std::move(log)),
      now_(std::move(now)),
      systemctl_(now_) {}

ServicesProbe::~ServicesProbe() = default;

void ServicesProbe::Begin() {
  std::lock_guard lock(mu_);
  // Prefetch is sent only where systemd runs, matching the check Collect makes.
  if (host_.Exists("/run/systemd/system")) manager_->Prefetch();
}

base::Result<r::List<r::ServiceInfo>> ServicesProbe::Collect(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  // A collection cut short (the agent is stopping) neither asks anyone nor logs.
  if (ctx.Done()) return base::Error{"services: the collection has ended", ECANCELED};
  if (!host_.Exists("/run/systemd/system")) {
    // A host without systemd is not a warning; the note is logged as info.
    note(Source::kSystemctl, false, "no systemd: /run/systemd/system is absent");
    return systemctl_.Collect(ctx);
  }
  auto bus = fromBus(ctx);
  if (bus.ok()) {
    note(Source::kBus, false, "");
    return bus;
  }
  // A timeout fails the collection instead of falling back.
  if (bus.error().code == ETIMEDOUT) {
    // systemctl would ask the same silent manager and wait until the collection's deadline.
    note(Source::kSilentBus, true, bus.error().message);
    return bus.error().wrap("services");
  }
  // Any other bus error falls back to systemctl with a warning.
  note(Source::kSystemctl, true, bus.error().message);
  return systemctl_.Collect(ctx);
}

base::Result<r::List<r::ServiceInfo>> ServicesProbe::fromBus(const base::Context& ctx) {
  // One sub-context holds the budget, so the listing and the state batch share kBusBudget
  // together.
  const base::Context bus = ctx.WithTimeout(kBusBudget);
  auto rows = manager_->ListServices(bus);
  if (!rows.ok()) return rows.error();

  const std::vector<std::string_view> names = SortedUnitNames(
      *rows, [](const systemd::UnitRow& row) { return std::string_view(row.Name); });
  const auto now = now_();
  if (kept_.Stale(names, now)) {
    enabled_.clear();
    std::vector<std::string> paths;
    paths.reserve(rows->size());
    // The paths are in row order, so the i-th answer belongs to the i-th row. The loop below stops
    // at the shorter of the two lists.
    for (const systemd::UnitRow& row : *rows) paths.push_back(row.ObjectPath);
    // A failed batch leaves every unit disabled for this collection and is asked again on
    // the next; a unit whose own answer was an error stays disabled until the next refresh,
    // as a unit missing from systemctl's batched show does.
    if (auto states = manager_->UnitFileStates(bus, paths); states.ok()) {
      for (size_t i = 0; i < rows->size() && i < states->size(); ++i) {
        // A unit whose answer is empty gets no entry, and ServicesFromRows then reads it as
        // disabled.
        if ((*states)[i]) enabled_[(*rows)[i].Name] = ServiceEnabledFromOutput(*(*states)[i]);
      }
      kept_.Remember(names, now);
    }
  }
  return ServicesFromRows(std::move(*rows), enabled_);
}

void ServicesProbe::note(Source now, bool warn, const std::string& why) {
  // Only a change of the source is logged. source_ is updated even when there is no logger.
  if (now == source_) return;
  source_ = now;
  if (!log_) return;
  switch (now) {
    case Source::kBus:
      log_->Info("services read over the system bus");
      break;
    case Source::kSystemctl:
      if (warn) {
        log_->Warn("services read through systemctl", {{"reason", why}});
      } else {
        log_->Info("services read through systemctl", {{"reason", why}});
      }
      break;
    case Source::kSilentBus:
      log_->Warn("system bus did not answer, services left out", {{"error", why}});
      break;
    case Source::kNone:
      break;
  }
}

}  // namespace tarnwick::collector
