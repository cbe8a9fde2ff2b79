#pragma once

// The rolling in-memory history of general and process samples.

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "records/records.hpp"
#include "records/timestamp.hpp"

namespace tarnwick::history {

namespace r = tarnwick::records;

/// Two fixed rings of `capacity` slots each, allocated at construction, holding the samples
/// as the history answers serve them: one general and one process sample per general
/// collection. One writer (the collector loop), any number of readers; guarded by its own
/// read-write lock, which is never held while calling out. Every operation is thread-safe
/// and cannot fail.
class Store {
 public:
  /// Allocates both rings at once; capacity values below 1 are taken as 1.
  Store(int64_t capacity, int64_t intervalSeconds, int64_t historyMinutes);

  /// Moves `s` into the next general slot, displacing the oldest when full. No allocation.
  void AppendGeneral(r::HistorySample s);
  /// Moves `s` into the next process slot, displacing the oldest when full. No allocation.
  void AppendProcess(r::ProcessHistorySample s);
  /// How many samples of either kind have been appended: a reader that takes this before
  /// reading sees at least the samples it counts. Lock-free.
  [[nodiscard]] uint64_t Appends() const { return appends_.load(std::memory_order_acquire); }
  /// A copy of every general sample, oldest first; nullopt when the ring is empty.
  [[nodiscard]] std::optional<std::vector<r::HistorySample>> GetAllGeneral() const;
  /// The n newest general samples, oldest first (all when n < 1 or n >= count); nullopt
  /// when the ring is empty. Copies only the samples it returns.
  [[nodiscard]] std::optional<std::vector<r::HistorySample>> GetRecentGeneral(int64_t n) const;
  /// A copy of every process sample, oldest first; nullopt when the ring is empty.
  [[nodiscard]] std::optional<std::vector<r::ProcessHistorySample>> GetAllProcess() const;
  /// Every general sample as a CPU sample, oldest first; [] when empty, never absent.
  [[nodiscard]] std::vector<r::CPUSample> CPUHistory() const;
  /// Every general sample as a memory sample, oldest first; [] when empty, never absent.
  [[nodiscard]] std::vector<r::MemorySample> MemoryHistory() const;
  /// The general ring as an API record with interval, minutes, capacity and count;
  /// `samples` is [] when empty, never absent.
  [[nodiscard]] r::HistoryData GeneralHistoryData() const;
  /// The process ring as an API record with interval and minutes; `samples` is [] when
  /// empty, never absent.
  [[nodiscard]] r::ProcessHistoryData ProcessHistoryData() const;

  /// Where a ring stands: the slot the next sample will occupy and how many are held.
  struct RingPosition {
    int64_t Head = 0;
    int64_t Count = 0;
  };
  /// The general ring's position (diagnostics and tests). Takes the read lock.
  [[nodiscard]] RingPosition GeneralPosition() const;
  /// The process ring's position (diagnostics and tests). Takes the read lock.
  [[nodiscard]] RingPosition ProcessPosition() const;

  /// Slots per ring; fixed at construction, at least 1. Lock-free.
  [[nodiscard]] int64_t Capacity() const { return capacity_; }
  /// The configured seconds between general collections. Lock-free.
  [[nodiscard]] int64_t IntervalSeconds() const { return intervalSeconds_; }
  /// The configured history length in minutes. Lock-free.
  [[nodiscard]] int64_t HistoryMinutes() const { return historyMinutes_; }

 private:
  /// Under the read lock: begin(count), then fn(sample) for the `n` newest general samples
  /// (all when n < 1), oldest first.
  template <class Begin, class Fn>
  void visitGeneral(int64_t n, Begin&& begin, Fn&& fn) const;

  mutable std::shared_mutex mu_;
  std::atomic<uint64_t> appends_{0};
  int64_t capacity_;
  int64_t intervalSeconds_;
  int64_t historyMinutes_;
  std::vector<r::HistorySample> general_;
  int64_t generalHead_ = 0;
  int64_t generalCount_ = 0;
  std::vector<r::ProcessHistorySample> process_;
  int64_t processHead_ = 0;
  int64_t processCount_ = 0;
};

}  // namespace tarnwick::history
