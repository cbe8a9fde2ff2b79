#include "history/store.hpp"

namespace tarnwick::history {

Store::Store(int64_t capacity, int64_t intervalSeconds, int64_t historyMinutes)
    : capacity_(capacity < 1 ? 1 : capacity),
      intervalSeconds_(intervalSeconds),
      historyMinutes_(historyMinutes) {}

void Store::AppendGeneral(GeneralSample) {}
void Store::AppendProcess(ProcessSample) {}
std::optional<std::vector<GeneralSample>> Store::GetAllGeneral() const { return std::nullopt; }
std::optional<std::vector<GeneralSample>> Store::GetRecentGeneral(int64_t) const {
  return std::nullopt;
}
std::optional<std::vector<ProcessSample>> Store::GetAllProcess() const { return std::nullopt; }
std::vector<r::CPUSample> Store::CPUHistory() const { return {}; }
std::vector<r::MemorySample> Store::MemoryHistory() const { return {}; }
r::HistoryData Store::GeneralHistoryData() const { return {}; }
r::ProcessHistoryData Store::ProcessHistoryData() const { return {}; }

}  // namespace tarnwick::history
