#include "collector/probes/services.hpp"

#include "base/runner.hpp"
#include "base/strings.hpp"

namespace tarnwick::collector {

namespace {

// Runs systemctl with `args`; its standard output on exit status 0, else an error.
base::Result<std::string> systemctl(const base::Context& ctx,
                                    const std::vector<std::string>& args) {
  auto res = base::RunChild(ctx, "systemctl", args, base::ChildOutput::kStdout);
  if (!res.ok()) return res.error().wrap("systemctl");
  if (auto failure = res->Failure()) return failure->wrap("systemctl");
  return std::move(res->output);
}

}  // namespace

std::vector<ServiceLine> ParseServiceList(std::string_view text) {
  std::vector<ServiceLine> out;
  for (std::string_view line : base::OutputLines(text)) {
    auto f = base::Fields(line);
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

base::Result<std::string> ServiceDescription(const base::Context& ctx, const std::string& unit) {
  auto out = systemctl(ctx, {"show", unit, "--property=Description", "--value"});
  if (!out.ok()) return out.error();
  return std::string(base::TrimSpace(*out));
}

base::Result<bool> ServiceEnabled(const base::Context& ctx, const std::string& unit) {
  auto out = systemctl(ctx, {"is-enabled", unit});
  if (!out.ok()) return out.error();
  return ServiceEnabledFromOutput(*out);
}

base::Result<r::List<r::ServiceInfo>> CollectServices(const base::Context& ctx) {
  try {
    if (!base::LookPath("systemctl")) return r::List<r::ServiceInfo>{};
    auto listing =
        systemctl(ctx, {"list-units", "--type=service", "--all", "--no-pager", "--no-legend"});
    if (!listing.ok()) return listing.error().wrap("listing services");
    r::List<r::ServiceInfo> list;
    for (ServiceLine& line : ParseServiceList(*listing)) {
      r::ServiceInfo s;
      s.Name = std::move(line.Name);
      s.Status = std::move(line.Status);
      s.Active = line.Active;
      if (auto d = ServiceDescription(ctx, s.Name); d.ok()) s.Description = std::move(*d);
      if (auto e = ServiceEnabled(ctx, s.Name); e.ok()) s.Enabled = *e;
      if (!list) list.emplace();
      list->push_back(std::move(s));
    }
    return list;
  } catch (const std::exception& e) {
    return base::Error{std::string("listing services: ") + e.what(), 0};
  }
}

}  // namespace tarnwick::collector
