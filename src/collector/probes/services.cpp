// Services: the systemctl listing every collection, descriptions and enabled states kept.
#include "collector/probes/services.hpp"

#include <algorithm>

#include "base/runner.hpp"
#include "base/strings.hpp"

namespace tarnwick::collector {

namespace {

// Runs systemctl (at `program`, found once per collection) with `args`; its standard
// output on exit status 0, else an error.
base::Result<std::string> systemctl(const base::Context& ctx, const std::string& program,
                                    const std::vector<std::string>& args) {
  auto res = base::RunChild(ctx, program, args, base::ChildOutput::kStdout);
  if (!res.ok()) return res.error().wrap("systemctl");
  if (auto failure = res->Failure()) return failure->wrap("systemctl");
  return std::move(res->output);
}

// systemctl marks failed and not-found units with a glyph column before the name ("●",
// or "*" without a UTF-8 locale). Unit names are ASCII and never "*".
bool isMarker(std::string_view field) {
  if (field == "*") return true;
  return std::all_of(field.begin(), field.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

std::vector<ServiceLine> ParseServiceList(std::string_view text) {
  std::vector<ServiceLine> out;
  for (std::string_view line : base::OutputLines(text)) {
    auto f = base::Fields(line);
    if (!f.empty() && isMarker(f[0])) f.erase(f.begin());
    if (f.size() >= 4) {
      out.push_back(
          ServiceLine{std::string(f[0]), std::string(f[2]), base::EqualFold(f[2], "active")});
    }
  }
  return out;
}

bool ServiceEnabledFromOutput(std::string_view output) {
  std::string_view s = base::TrimSpace(output);
  return s == "enabled" || s == "static";
}

std::unordered_map<std::string, UnitFacts> ParseUnitFacts(std::string_view text) {
  std::unordered_map<std::string, UnitFacts> out;
  std::string id;
  UnitFacts facts;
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
  flush();
  return out;
}

ServiceCatalog::ServiceCatalog(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

base::Result<r::List<r::ServiceInfo>> ServiceCatalog::Collect(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  const std::optional<std::string> program = base::LookPath("systemctl");
  if (!program) return r::List<r::ServiceInfo>{};
  auto listing = systemctl(ctx, *program,
                           {"list-units", "--type=service", "--all", "--no-pager", "--no-legend"});
  if (!listing.ok()) return listing.error().wrap("listing services");
  std::vector<ServiceLine> lines = ParseServiceList(*listing);
  if (lines.empty()) return r::List<r::ServiceInfo>{};

  std::vector<std::string> names;
  names.reserve(lines.size());
  for (const ServiceLine& l : lines) names.push_back(l.Name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const auto now = now_();
  if (!askedAt_ || names != units_ || now - *askedAt_ >= kMaxAge) {
    facts_.clear();
    units_.clear();
    askedAt_.reset();
    // A unit may be named like an option ("-x.service" is valid): after "--" it is a name.
    std::vector<std::string> args{"show", "--property=Id,Description,UnitFileState", "--"};
    args.insert(args.end(), names.begin(), names.end());
    if (auto shown = systemctl(ctx, *program, args); shown.ok()) {
      facts_ = ParseUnitFacts(*shown);
      units_ = std::move(names);
      askedAt_ = now;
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
  ServiceCatalog once;
  return once.Collect(ctx);
}

}  // namespace tarnwick::collector
