// The collection loops, probe containment and snapshot installs.
#include "collector/collector.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "collector/alerts.hpp"
#include "collector/probes/network.hpp"
#include "collector/schedule.hpp"

namespace tarnwick::collector {

namespace {

using namespace std::chrono_literals;

constexpr auto kGeneralDeadline = 25s;
constexpr auto kPingDeadline = 30s;
constexpr auto kPortDeadline = 15s;

template <class T>
const std::vector<T>& orEmpty(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> empty;
  return list ? *list : empty;
}

// The alerts record of an evaluation: an absent list stays absent, with its count.
r::AlertsData alertsData(r::List<r::Alert> alerts) {
  r::AlertsData d;
  d.Total = r::ListSize(alerts);
  d.Alerts = std::move(alerts);
  return d;
}

// Runs one probe, or a whole collection. What throws loses only its own part: the fault is
// logged and `fallback` stands in for its result while the rest carries on. This is the
// one place collection faults are caught.
template <class Call, class Fallback>
auto contained(base::Logger& log, Call&& call, Fallback&& fallback) -> decltype(call()) {
  try {
    return call();
  } catch (const std::exception& e) {
    log.Error("collection panic", {{"error", e.what()}});
  } catch (...) {
    log.Error("collection panic", {{"error", "unknown fault"}});
  }
  return fallback();
}

}  // namespace

LoopClock LoopClock::Steady() {
  LoopClock c;
  c.Now = [] { return base::Context::Clock::now(); };
  c.SleepUntil = [](const base::Context& ctx, TimePoint until) {
    if (until == TimePoint::max()) {
      ctx.Wait();
      return;
    }
    ctx.SleepFor(until - base::Context::Clock::now());
  };
  return c;
}

r::DashboardDisk DerivePrimaryDisk(const r::List<r::DiskInfo>& disks) {
  if (!disks || disks->empty()) return {"/", 0, 0, 0};
  const r::DiskInfo* chosen = &disks->front();
  for (const auto& d : *disks) {
    if (d.MountPoint == "/") {
      chosen = &d;
      break;
    }
  }
  return {chosen->MountPoint, chosen->UsagePercent, chosen->TotalBytes, chosen->UsedBytes};
}

Collector::Collector(std::shared_ptr<const config::Config> cfg,
                     std::shared_ptr<history::Store> store, std::shared_ptr<base::Logger> log,
                     Probes probes)
    : cfg_(std::move(cfg)),
      history_(std::move(store)),
      log_(std::move(log)),
      probes_(std::move(probes)),
      startTime_(std::chrono::system_clock::now()),
      startSteady_(base::Context::Clock::now()),
      clock_(LoopClock::Steady()) {}

void Collector::SetLoopClock(LoopClock clock) { clock_ = std::move(clock); }

void Collector::SetAlertsHook(AlertsHook hook) { alertsHook_ = std::move(hook); }

void Collector::Start(const base::Context& run) {
  CollectGeneral(run);
  const auto& c = cfg();
  // The grids start when the first collection has ended, so the first ping and port checks
  // come one of their intervals after it.
  const auto start = clock_.Now();
  // Reachability waits on other hosts (a silent DNS server costs its whole time-out, a
  // dead uplink every ping's), so it has a worker of its own: the host's own figures keep
  // their cadence whatever the targets do. The port checks only read the socket table.
  std::thread reachability([this, &run, start, ping = c.PingIntervalSeconds] {
    serve(run, Schedule(start, {{Task::Ping, ping}}));
  });
  serve(run, Schedule(start, {{Task::General, c.CollectIntervalSeconds},
                              {Task::Ports, c.PortCheckIntervalSeconds}}));
  reachability.join();
}

void Collector::serve(const base::Context& run, Schedule schedule) {
  for (;;) {
    if (run.Done()) return;
    const auto task = schedule.Take(clock_.Now());
    if (!task) {
      clock_.SleepUntil(run, schedule.NextDue());
      continue;
    }
    // A tick taken just as the run ends is not served.
    if (run.Done()) return;
    switch (*task) {
      case Task::General:
        CollectGeneral(run);
        break;
      case Task::Ping:
        CollectPing(run);
        break;
      case Task::Ports:
        CollectPorts(run);
        break;
    }
  }
}

SnapshotState Collector::GetSnapshot() const {
  std::shared_lock lock(mu_);
  return {snapshot_, ready_};
}

int64_t Collector::UptimeSeconds() const { return UptimeSeconds(base::Context::Clock::now()); }

int64_t Collector::UptimeSeconds(base::Context::Clock::time_point now) const {
  return std::chrono::duration_cast<std::chrono::seconds>(now - startSteady_).count();
}

const config::Config& Collector::cfg() const {
  static const config::Config empty;
  return cfg_ ? *cfg_ : empty;
}

void Collector::guarded(const base::Context& ctx, const std::function<void()>& work) {
  contained(
      *log_,
      [&] {
        work();
        return true;
      },
      [] { return false; });
  // Children a faulty pass left running end with it.
  ctx.Cancel();
}

void Collector::CollectGeneral(const base::Context& run) {
  const auto began = std::chrono::steady_clock::now();
  const base::Context ctx = run.WithTimeout(kGeneralDeadline);
  guarded(ctx, [&] { runGeneral(ctx); });
  stats_.Finished(ScheduleKind::General, std::chrono::steady_clock::now() - began);
}

void Collector::runGeneral(const base::Context& ctx) {
  const r::Time now = std::chrono::system_clock::now();
  auto snap = std::make_shared<Snapshot>();
  snap->ServerName = cfg().ServerName;
  snap->Updated = now;

  // Probe order is fixed: the CPU probe's one-second samples come before the readings that
  // follow, so every collection sees the host at comparable moments.
  auto& log = *log_;
  auto none = [](auto value) { return [value] { return value; }; };
  if (probes_.Begin) {
    contained(
        log,
        [&] {
          probes_.Begin(ctx);
          return true;
        },
        none(false));
  }
  // Files several probes need are read once, here, and the same readings handed to each.
  const SharedReadings shared = contained(
      log, [&] { return probes_.Readings(ctx); }, none(SharedReadings{}));
  snap->System = contained(
      log, [&] { return probes_.System(ctx, shared); }, none(r::SystemData{}));
  snap->CPU = contained(
      log, [&] { return probes_.CPU(ctx, shared); }, none(r::CPUData{}));
  snap->CPU.TemperatureCelsius = contained(
      log, [&] { return probes_.Temperature(ctx, shared); }, none(std::optional<double>{}));
  snap->Memory = contained(
      log, [&] { return probes_.Memory(ctx, shared); }, none(r::MemoryData{}));
  snap->Disks.Disks = contained(
      log, [&] { return probes_.Disks(ctx); }, none(r::List<r::DiskInfo>{}));
  snap->DiskIO.Disks = contained(
      log, [&] { return probes_.DiskIO(ctx); }, none(r::List<r::DiskIOInfo>{}));
  snap->Network = contained(
      log, [&] { return probes_.Network(ctx); }, [] { return BuildNetworkData({}, std::nullopt); });
  // One listing of /proc serves the connection and process probes.
  const ProcessIds pids = probes_.Pids
                              ? contained(
                                    log, [&] { return probes_.Pids(ctx); }, none(ProcessIds{}))
                              : ProcessIds{};
  snap->Connections = contained(
      log, [&] { return probes_.Connections(ctx, pids); },
      [] {
        r::ConnectionsData empty;
        empty.Connections.emplace();
        return empty;
      });
  auto procs = contained(
      log, [&] { return probes_.Processes(ctx, shared, pids); }, none(ProcessResults{}));
  snap->Processes = std::move(procs.Processes);
  snap->Top.TopCPU = std::move(procs.TopCPU);
  snap->Top.TopMemory = std::move(procs.TopMemory);
  snap->Top.TopIO = std::move(procs.TopIO);
  // A failed listing leaves the services absent; stale ones are not carried over.
  auto services = contained(
      log, [&] { return probes_.Services(ctx); },
      [] { return base::Result<r::List<r::ServiceInfo>>(base::Error{"probe fault"}); });
  if (services.ok()) snap->Services.Services = std::move(services).value();
  snap->Services.Total = r::ListSize(snap->Services.Services);
  snap->Users.Users = contained(
      log, [&] { return probes_.Users(ctx); }, none(r::List<r::UserInfo>{}));

  snap->PrimaryDisk = DerivePrimaryDisk(snap->Disks.Disks);

  // The ping, DNS and port sections are the ones current when this record is installed,
  // not when the collection began: the reachability worker may install while the probes
  // above run.
  const auto installed = install(
      [&](const SnapshotState& state) {
        if (state.Current) {
          snap->Ports = state.Current->Ports;
          snap->Ping = state.Current->Ping;
          snap->DNS = state.Current->DNS;
        }
        evaluate(*snap);
        return snap;
      },
      true);
  stats_.GeneralInstalled(std::chrono::system_clock::now());

  r::HistorySample general;
  general.Timestamp = now;
  general.CPUUsagePercent = installed->CPU.UsagePercent;
  general.MemoryUsagePercent = installed->Memory.UsagePercent;
  general.SwapUsagePercent = installed->Memory.SwapUsagePercent;
  general.DiskUsagePercent = installed->PrimaryDisk.UsagePercent;
  general.LoadAverageOneMinute = installed->CPU.LoadAverage.OneMinute;
  general.NetworkRxBytes = installed->Network.TotalRxBytes;
  general.NetworkTxBytes = installed->Network.TotalTxBytes;
  general.TopProcesses = procs.CompactCPU;
  history_->AppendGeneral(std::move(general));

  history_->AppendProcess(
      r::ProcessHistorySample{now, std::move(procs.CompactCPU), std::move(procs.CompactMemory)});
}

std::shared_ptr<const Snapshot> Collector::install(
    const std::function<std::shared_ptr<Snapshot>(const SnapshotState&)>& build, bool ready) {
  // Two schedules install concurrently. A record is built, alerts included, outside the
  // lock from the snapshot current at that moment, and installed only if that snapshot is
  // still current; otherwise it is built again from the newer one, so no install ever drops
  // another's sections.
  for (;;) {
    const SnapshotState state = GetSnapshot();
    std::shared_ptr<Snapshot> next = build(state);
    std::unique_lock lock(mu_);
    if (snapshot_ != state.Current) continue;
    snapshot_ = next;
    if (ready) ready_ = true;
    if (!alertsHook_) return next;
    // The hook runs outside the snapshot lock but before the next install can reach it.
    std::lock_guard hookLock(hookMu_);
    lock.unlock();
    alertsHook_(next->Alerts.Alerts, next->AlertSubjects, std::chrono::system_clock::now());
    return next;
  }
}

void Collector::evaluate(Snapshot& snap) const {
  AlertSet set = EvaluateAlertSet(snap, RulesOf(cfg()), std::chrono::system_clock::now());
  snap.Alerts = alertsData(std::move(set.Alerts));
  snap.AlertSubjects = std::move(set.Subjects);
}

void Collector::installSections(const std::function<void(Snapshot&)>& replace) {
  install(
      [&](const SnapshotState& state) {
        auto next = state.Current ? std::make_shared<Snapshot>(*state.Current)
                                  : std::make_shared<Snapshot>();
        if (!state.Current) next->ServerName = cfg().ServerName;
        replace(*next);
        next->Updated = std::chrono::system_clock::now();
        if (state.Ready) evaluate(*next);
        return next;
      },
      false);
}

void Collector::CollectPing(const base::Context& run) {
  const auto began = std::chrono::steady_clock::now();
  const base::Context ctx = run.WithTimeout(kPingDeadline);
  guarded(ctx, [&] {
    // A probe that throws keeps the section it installed last.
    auto keep = [] { return std::nullopt; };
    std::optional<r::PingData> ping = contained(
        *log_, [&] { return std::optional(probes_.Ping(ctx, orEmpty(cfg().PingTargets))); }, keep);
    std::optional<r::DNSData> dns = contained(
        *log_, [&] { return std::optional(probes_.DNS(ctx, orEmpty(cfg().DNSTargets))); }, keep);
    if (!ping && !dns) return;
    // Copied, not moved: a record built again after a concurrent install needs them once more.
    installSections([&](Snapshot& s) {
      if (ping) s.Ping = *ping;
      if (dns) s.DNS = *dns;
    });
  });
  stats_.Finished(ScheduleKind::Ping, std::chrono::steady_clock::now() - began);
}

void Collector::CollectPorts(const base::Context& run) {
  const auto began = std::chrono::steady_clock::now();
  const base::Context ctx = run.WithTimeout(kPortDeadline);
  guarded(ctx, [&] {
    // A probe that throws keeps the section it installed last.
    std::optional<r::List<r::PortInfo>> ports = contained(
        *log_, [&] { return std::optional(probes_.Ports(ctx, orEmpty(cfg().MonitoredPorts))); },
        [] { return std::nullopt; });
    if (!ports) return;
    installSections([&](Snapshot& s) { s.Ports.Ports = *ports; });
  });
  stats_.Finished(ScheduleKind::Ports, std::chrono::steady_clock::now() - began);
}

}  // namespace tarnwick::collector
