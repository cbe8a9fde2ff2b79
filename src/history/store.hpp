#pragma once

#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "response/records.hpp"
#include "response/timestamp.hpp"

namespace tarnwick::history {

namespace r = tarnwick::response;

/// One general sample per general collection.
struct GeneralSample {
  r::Time Timestamp{};
  double CPUUsagePercent = 0;
  double MemoryUsagePercent = 0;
  double SwapUsagePercent = 0;
  double DiskUsagePercent = 0;
  double LoadAverageOneMinute = 0;
  uint64_t NetworkRxBytes = 0;
  uint64_t NetworkTxBytes = 0;
  r::List<r::ProcessSnapshot> TopProcesses;
};

/// One process sample per general collection.
struct ProcessSample {
  r::Time Timestamp{};
  r::List<r::ProcessSnapshot> TopCPU;
  r::List<r::ProcessSnapshot> TopMemory;
};

/// Two fixed rings of `capacity` slots each, allocated at construction. One writer (the
/// collector loop), any number of readers; guarded by its own read-write lock.
class Store {
 public:
  /// capacity >= 1 (values below 1 are taken as 1).
  Store(int64_t capacity, int64_t intervalSeconds, int64_t historyMinutes);

  void AppendGeneral(GeneralSample s);
  void AppendProcess(ProcessSample s);
  /// Oldest first; nullopt when empty.
  [[nodiscard]] std::optional<std::vector<GeneralSample>> GetAllGeneral() const;
  /// The n newest, oldest first (all when n < 1 or n >= count).
  [[nodiscard]] std::optional<std::vector<GeneralSample>> GetRecentGeneral(int64_t n) const;
  [[nodiscard]] std::optional<std::vector<ProcessSample>> GetAllProcess() const;
  /// Conversions: always present lists ([] when empty).
  [[nodiscard]] std::vector<r::CPUSample> CPUHistory() const;
  [[nodiscard]] std::vector<r::MemorySample> MemoryHistory() const;
  [[nodiscard]] r::HistoryData GeneralHistoryData() const;
  [[nodiscard]] r::ProcessHistoryData ProcessHistoryData() const;

  [[nodiscard]] int64_t Capacity() const { return capacity_; }
  [[nodiscard]] int64_t IntervalSeconds() const { return intervalSeconds_; }
  [[nodiscard]] int64_t HistoryMinutes() const { return historyMinutes_; }

 private:
  mutable std::shared_mutex mu_;
  int64_t capacity_;
  int64_t intervalSeconds_;
  int64_t historyMinutes_;
  std::vector<GeneralSample> general_;
  int64_t generalHead_ = 0;
  int64_t generalCount_ = 0;
  std::vector<ProcessSample> process_;
  int64_t processHead_ = 0;
  int64_t processCount_ = 0;
};

}  // namespace tarnwick::history
