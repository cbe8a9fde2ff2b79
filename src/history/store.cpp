// The rolling history rings and the answers read from them.
#include "history/store.hpp"

#include <mutex>
#include <utility>

namespace tarnwick::history {

namespace {

// Index of the oldest held sample: slot 0 until the ring has wrapped, then the head.
int64_t oldestSlot(int64_t head, int64_t count, int64_t capacity) {
  // Example: with capacity 4, after 6 appends the head is 2 and the count is 4, so the oldest
  // sample sits in slot 2. After only 3 appends the count is 3 and the oldest is still slot 0.
  return count == capacity ? head : 0;
}

}  // namespace

Store::Store(int64_t capacity, int64_t intervalSeconds, int64_t historyMinutes)
    : capacity_(capacity < 1 ? 1 : capacity),
      intervalSeconds_(intervalSeconds),
      historyMinutes_(historyMinutes),
      general_(static_cast<size_t>(capacity_)),
      process_(static_cast<size_t>(capacity_)) {}

void Store::AppendGeneral(r::HistorySample s) {
  r::HistorySample displaced;  // freed after the lock is released
  {
    std::unique_lock lock(mu_);
    // std::exchange puts the new sample in the slot and hands back what was there, so a full
    // ring's oldest sample lands in `displaced` and is destroyed only when the function returns.
    displaced = std::exchange(general_[static_cast<size_t>(generalHead_)], std::move(s));
    // The head wraps to the start: with capacity 3, a head of 2 becomes 0.
    generalHead_ = (generalHead_ + 1) % capacity_;
    if (generalCount_ < capacity_) ++generalCount_;
    // The count is raised only after the slot is written, so a reader whose acquire load in
    // Appends sees it also sees that sample.
    appends_.fetch_add(1, std::memory_order_release);
  }
}

void Store::AppendProcess(r::ProcessHistorySample s) {
  r::ProcessHistorySample displaced;
  {
    std::unique_lock lock(mu_);
    displaced = std::exchange(process_[static_cast<size_t>(processHead_)], std::move(s));
    processHead_ = (processHead_ + 1) % capacity_;
    if (processCount_ < capacity_) ++processCount_;
    appends_.fetch_add(1, std::memory_order_release);
  }
}

Store::RingPosition Store::GeneralPosition() const {
  std::shared_lock lock(mu_);
  return {generalHead_, generalCount_};
}

Store::RingPosition Store::ProcessPosition() const {
  std::shared_lock lock(mu_);
  return {processHead_, processCount_};
}

template <class Begin, class Fn>
void Store::visitGeneral(int64_t n, Begin&& begin, Fn&& fn) const {
  std::shared_lock lock(mu_);
  // Examples with 3 samples held: n = 5 gives 3, n = 2 gives 2, and n = 0 or a negative n gives
  // all 3.
  const int64_t take = (n < 1 || n >= generalCount_) ? generalCount_ : n;
  begin(static_cast<size_t>(take));
  const int64_t start = oldestSlot(generalHead_, generalCount_, capacity_);
  // Starting at count - take skips the older samples: with count 4 and take 2, i runs over 2 and
  // 3, which are ring slots (start + 2) and (start + 3) mod capacity.
  for (int64_t i = generalCount_ - take; i < generalCount_; ++i) {
    fn(general_[static_cast<size_t>((start + i) % capacity_)]);
  }
}

std::optional<std::vector<r::HistorySample>> Store::GetAllGeneral() const {
  return GetRecentGeneral(0);
}

std::optional<std::vector<r::HistorySample>> Store::GetRecentGeneral(int64_t n) const {
  std::vector<r::HistorySample> out;
  visitGeneral(
      n, [&](size_t take) { out.reserve(take); },
      [&](const r::HistorySample& s) { out.push_back(s); });
  // The result is empty only when nothing is held, because take is at least 1 whenever the count
  // is positive.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<r::ProcessHistorySample>> Store::GetAllProcess() const {
  std::vector<r::ProcessHistorySample> out;
  {
    std::shared_lock lock(mu_);
    // Returning here is fine, because the lock's destructor releases it on the way out.
    if (processCount_ == 0) return std::nullopt;
    out.reserve(static_cast<size_t>(processCount_));
    const int64_t start = oldestSlot(processHead_, processCount_, capacity_);
    for (int64_t i = 0; i < processCount_; ++i) {
      out.push_back(process_[static_cast<size_t>((start + i) % capacity_)]);
    }
  }
  return out;
}

std::vector<r::CPUSample> Store::CPUHistory() const {
  std::vector<r::CPUSample> out;
  visitGeneral(
      0, [&](size_t take) { out.reserve(take); },
      [&](const r::HistorySample& s) {
        // Only the timestamp and the CPU figure are kept from each copied general sample.
        out.push_back({s.Timestamp, s.CPUUsagePercent});
      });
  return out;
}

std::vector<r::MemorySample> Store::MemoryHistory() const {
  std::vector<r::MemorySample> out;
  visitGeneral(
      0, [&](size_t take) { out.reserve(take); },
      [&](const r::HistorySample& s) {
        // Each entry keeps the timestamp with both memory and swap percentages.
        out.push_back({s.Timestamp, s.MemoryUsagePercent, s.SwapUsagePercent});
      });
  return out;
}

r::HistoryData Store::GeneralHistoryData() const {
  r::HistoryData d;
  // The configured values are narrowed to 32 bits for the API record.
  d.IntervalSeconds = static_cast<int32_t>(intervalSeconds_);
  d.HistoryMinutes = static_cast<int32_t>(historyMinutes_);
  d.Capacity = static_cast<int32_t>(capacity_);
  d.Samples = GetAllGeneral();
  // An empty ring becomes an empty list, so the field is present rather than absent.
  if (!d.Samples) d.Samples.emplace();
  // The count is taken from the copy, so it matches the samples returned even if appends happen
  // meanwhile.
  d.SampleCount = static_cast<int32_t>(d.Samples->size());
  return d;
}

r::ProcessHistoryData Store::ProcessHistoryData() const {
  r::ProcessHistoryData d;
  d.IntervalSeconds = static_cast<int32_t>(intervalSeconds_);
  d.HistoryMinutes = static_cast<int32_t>(historyMinutes_);
  d.Samples = GetAllProcess();
  if (!d.Samples) d.Samples.emplace();
  return d;
}

}  // namespace tarnwick::history
