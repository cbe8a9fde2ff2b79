#include "collector/collector.hpp"

namespace tarnwick::collector {

Collector::Collector(std::shared_ptr<const config::Config> cfg,
                     std::shared_ptr<history::Store> store, std::shared_ptr<base::Logger> log,
                     Probes probes)
    : cfg_(std::move(cfg)),
      history_(std::move(store)),
      log_(std::move(log)),
      probes_(std::move(probes)),
      startTime_(std::chrono::system_clock::now()) {}

void Collector::Start(const base::Context& run) { run.Wait(); }
SnapshotState Collector::GetSnapshot() const {
  std::shared_lock lock(mu_);
  return {snapshot_, ready_, stale_};
}
r::StatusData Collector::Status() const { return {}; }
r::CPUData Collector::CPUData() const { return {}; }
r::MemoryData Collector::MemoryData() const { return {}; }
r::DashboardData Collector::Dashboard() const { return {}; }
r::HistoryData Collector::GeneralHistory() const { return {}; }
r::ProcessHistoryData Collector::ProcessHistory() const { return {}; }
std::shared_ptr<const Snapshot> Collector::SnapshotForAPI() const { return nullptr; }
int64_t Collector::UptimeSeconds() const { return 0; }
void Collector::collectGeneral(const base::Context&) {}
void Collector::collectPing(const base::Context&) {}
void Collector::collectPorts(const base::Context&) {}
bool Collector::demonstration() const { return cfg_ && cfg_->Demonstration; }

}  // namespace tarnwick::collector
