/*
 * Tests a Store that keeps two fixed-size rings, one of general samples and one of process
 * samples, each overwriting its oldest entry once full; the first constructor argument sizes both,
 * and the other two are echoed back as interval seconds and history minutes. Helpers build samples
 * whose CPU figure tags them, so tags() turns any read-out into a list of numbers that compares
 * directly. The cases cover ring position, full and newest-n read-outs, the shapes an empty store
 * returns, conversion into CPU, memory and wire histories, copy-on-read, timestamp truncation, and
 * a reader running beside a writer.
 */
#include "history/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarnwick::history::Store;
namespace r = tarnwick::records;

// 2024-01-15T08:00:00Z plus `sec` seconds.
r::Time at(int64_t sec, int64_t ms = 0) {
  // Adds a millisecond part to the seconds offset, so a sample can sit between whole seconds;
  // at(2, 500) is two and a half seconds past the base.
  return r::Time(std::chrono::seconds(1705305600 + sec) + std::chrono::milliseconds(ms));
}

// A sample tagged by its CPU figure, with one process named after it.
r::HistorySample general(int tag) {
  // Every figure derives from the tag so fields can be checked against each other: tag 4 gives CPU
  // 4, memory 4.5, swap 4.25, rx 104, tx 204 and a process named "p4".
  r::HistorySample s;
  s.Timestamp = at(tag);
  s.CPUUsagePercent = tag;
  s.MemoryUsagePercent = tag + 0.5;
  s.SwapUsagePercent = tag + 0.25;
  s.DiskUsagePercent = 40;
  s.LoadAverageOneMinute = 1.5;
  s.NetworkRxBytes = 100u + static_cast<uint64_t>(tag);
  s.NetworkTxBytes = 200u + static_cast<uint64_t>(tag);
  s.TopProcesses = std::vector<r::ProcessSnapshot>{{tag, "p" + std::to_string(tag), 1, 2}};
  return s;
}

// An empty optional, as an empty store returns, maps to an empty list, so cases compare without
// checking presence first.
std::vector<double> tags(const std::optional<std::vector<r::HistorySample>>& v) {
  std::vector<double> out;
  if (v) {
    for (const auto& s : *v) out.push_back(s.CPUUsagePercent);
  }
  return out;
}

// Head is the slot the next append writes: with capacity 3, appends 1..4 land in slots 0,1,2,0,
// leaving Head 1, and a full ring is read from Head onward, giving 2,3,4. Ten appends also end
// with 10 in slot 0, so Head is 1 again. Count never exceeds the capacity.
TEST(Store, RingKeepsNewestInArrivalOrder) {
  struct Case {
    const char* name;
    int64_t capacity;
    int appends;
    std::vector<double> want;
    int64_t wantHead;
  } cases[] = {
      {"partly filled", 3, 2, {1, 2}, 2},    {"exactly full", 3, 3, {1, 2, 3}, 0},
      {"one overwrite", 3, 4, {2, 3, 4}, 1}, {"many overwrites", 3, 10, {8, 9, 10}, 1},
      {"capacity one", 1, 5, {5}, 0},        {"capacity below one is one", 0, 2, {2}, 0},
  };
  for (const auto& c : cases) {
    // A capacity of 0 is expected to act as 1, so that case keeps only the newer of its two
    // appends.
    Store s(c.capacity, 10, 30);
    for (int i = 1; i <= c.appends; ++i) s.AppendGeneral(general(i));
    EXPECT_EQ(tags(s.GetAllGeneral()), c.want) << c.name;
    EXPECT_EQ(s.GeneralPosition().Head, c.wantHead) << c.name;
    EXPECT_EQ(s.GeneralPosition().Count, static_cast<int64_t>(c.want.size())) << c.name;
  }
}

// Overflowing the general ring must not move the process ring: its single append leaves Head 1 and
// Count 1.
TEST(Store, RingsAreIndependent) {
  Store s(3, 10, 30);
  for (int i = 1; i <= 4; ++i) s.AppendGeneral(general(i));
  s.AppendProcess({at(7), std::vector<r::ProcessSnapshot>{{7, "a", 0, 0}}, std::nullopt});
  auto procs = s.GetAllProcess();
  ASSERT_TRUE(procs);
  ASSERT_EQ(procs->size(), 1u);
  EXPECT_EQ(procs->front().Timestamp, at(7));
  EXPECT_EQ(tags(s.GetAllGeneral()), (std::vector<double>{2, 3, 4}));
  EXPECT_EQ(s.ProcessPosition().Head, 1);
  EXPECT_EQ(s.ProcessPosition().Count, 1);
}

// Capacity 2 and three appends drop the first sample, and the read-out is oldest first: offsets 2
// then 3.
TEST(Store, ProcessRingWrapsOldestFirst) {
  Store s(2, 10, 30);
  for (int i = 1; i <= 3; ++i) s.AppendProcess({at(i), std::nullopt, std::nullopt});
  auto all = s.GetAllProcess();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Timestamp, at(2));
  EXPECT_EQ((*all)[1].Timestamp, at(3));
}

// GetRecentGeneral(n) returns the newest n, still oldest first: with 50 held and n 30 it skips
// tags 1..20, so the first is 21 and the last is 50. An n of zero or below returns everything
// held.
TEST(Store, GetRecentGeneral) {
  struct Case {
    const char* name;
    int held;
    int64_t n;
    double wantFirst;
    size_t wantCount;
  } cases[] = {
      {"fewer held than asked", 10, 30, 1, 10}, {"newest thirty of fifty", 50, 30, 21, 30},
      {"exactly as many", 30, 30, 1, 30},       {"zero means all", 50, 0, 1, 50},
      {"negative means all", 50, -4, 1, 50},    {"one", 50, 1, 50, 1},
  };
  for (const auto& c : cases) {
    Store s(100, 10, 30);
    for (int i = 1; i <= c.held; ++i) s.AppendGeneral(general(i));
    auto got = tags(s.GetRecentGeneral(c.n));
    ASSERT_EQ(got.size(), c.wantCount) << c.name;
    EXPECT_EQ(got.front(), c.wantFirst) << c.name;
    EXPECT_EQ(got.back(), c.held) << c.name;  // newest last
  }
}

// The list read-outs return no value on an empty store, while the history conversions return empty
// vectors and the wire data keeps the configured interval, minutes and capacity with a present but
// empty sample list.
TEST(Store, EmptyStoreReadOuts) {
  Store s(180, 10, 30);
  EXPECT_FALSE(s.GetAllGeneral().has_value());
  EXPECT_FALSE(s.GetRecentGeneral(30).has_value());
  EXPECT_FALSE(s.GetAllProcess().has_value());
  EXPECT_TRUE(s.CPUHistory().empty());
  EXPECT_TRUE(s.MemoryHistory().empty());

  auto h = s.GeneralHistoryData();
  EXPECT_EQ(h.IntervalSeconds, 10);
  EXPECT_EQ(h.HistoryMinutes, 30);
  EXPECT_EQ(h.Capacity, 180);
  EXPECT_EQ(h.SampleCount, 0);
  ASSERT_TRUE(h.Samples.has_value());  // [] on the wire, not null
  EXPECT_TRUE(h.Samples->empty());

  auto p = s.ProcessHistoryData();
  EXPECT_EQ(p.IntervalSeconds, 10);
  EXPECT_EQ(p.HistoryMinutes, 30);
  ASSERT_TRUE(p.Samples.has_value());
  EXPECT_TRUE(p.Samples->empty());
}

// Capacity 3 with four appends keeps tags 2, 3 and 4, so cpu[0] is tag 2, stamped two seconds past
// the base.
TEST(Store, ConversionsCarryEveryFieldInOrder) {
  Store s(3, 5, 60);
  for (int i = 1; i <= 4; ++i) s.AppendGeneral(general(i));
  s.AppendProcess({at(9), std::vector<r::ProcessSnapshot>{{1, "cpu", 50, 1}},
                   std::vector<r::ProcessSnapshot>{{2, "mem", 1, 40}}});

  auto cpu = s.CPUHistory();
  ASSERT_EQ(cpu.size(), 3u);
  EXPECT_EQ(cpu[0].Timestamp.Text(), "2024-01-15T08:00:02Z");
  EXPECT_EQ(cpu[0].UsagePercent, 2);
  EXPECT_EQ(cpu[2].UsagePercent, 4);

  auto mem = s.MemoryHistory();
  ASSERT_EQ(mem.size(), 3u);
  // mem[1] is tag 3: memory 3.5 and swap 3.25.
  EXPECT_EQ(mem[1].UsagePercent, 3.5);
  EXPECT_EQ(mem[1].SwapUsagePercent, 3.25);

  auto h = s.GeneralHistoryData();
  EXPECT_EQ(h.IntervalSeconds, 5);
  EXPECT_EQ(h.HistoryMinutes, 60);
  EXPECT_EQ(h.Capacity, 3);
  EXPECT_EQ(h.SampleCount, 3);
  ASSERT_EQ(h.Samples->size(), 3u);
  const r::HistorySample last = h.Samples->back();
  EXPECT_EQ(last.Timestamp.Text(), "2024-01-15T08:00:04Z");
  EXPECT_EQ(last.CPUUsagePercent, 4);
  EXPECT_EQ(last.MemoryUsagePercent, 4.5);
  EXPECT_EQ(last.SwapUsagePercent, 4.25);
  EXPECT_EQ(last.DiskUsagePercent, 40);
  EXPECT_EQ(last.LoadAverageOneMinute, 1.5);
  EXPECT_EQ(last.NetworkRxBytes, 104u);
  EXPECT_EQ(last.NetworkTxBytes, 204u);
  ASSERT_TRUE(last.TopProcesses);
  EXPECT_EQ(last.TopProcesses->at(0).Name, "p4");

  auto p = s.ProcessHistoryData();
  ASSERT_EQ(p.Samples->size(), 1u);
  EXPECT_EQ(p.Samples->at(0).Timestamp.Text(), "2024-01-15T08:00:09Z");
  EXPECT_EQ(p.Samples->at(0).TopCPU->at(0).Name, "cpu");
  EXPECT_EQ(p.Samples->at(0).TopMemory->at(0).Name, "mem");

  // Read-outs hand out copies: changing what one handed out leaves the store as it was.
  h.Samples->back().TopProcesses->at(0).Name = "changed";
  h.Samples->back().CPUUsagePercent = -1;
  p.Samples->at(0).TopCPU->at(0).Name = "changed";
  // GetAllGeneral also returns a copy: clearing its process list must leave the stored list
  // intact.
  auto all = s.GetAllGeneral();
  all->back().TopProcesses->clear();
  EXPECT_EQ(s.GetAllGeneral()->back().TopProcesses->at(0).Name, "p4");
  EXPECT_EQ(s.GeneralHistoryData().Samples->back().CPUUsagePercent, 4);
  EXPECT_EQ(s.ProcessHistoryData().Samples->at(0).TopCPU->at(0).Name, "cpu");
}

// The instant is 900 ms past a whole second; the JSON keeps the whole second and drops the
// fraction instead of rounding up.
TEST(Store, TimestampFractionIsDropped) {
  Store s(3, 10, 30);
  r::HistorySample g = general(1);
  g.Timestamp = r::Time(std::chrono::seconds(1705320005) + std::chrono::milliseconds(900));
  s.AppendGeneral(g);
  EXPECT_EQ(r::ToJson(s.CPUHistory().at(0)),
            R"({"timestamp":"2024-01-15T12:00:05Z","usage_percent":1})");
}

// A reader loops over GetAllGeneral while the main thread appends. A list not strictly rising in
// tag, or a sample whose rx figure does not match its tag, means a read saw a ring or sample part
// written.
TEST(Store, ConcurrentReadersSeeWholeSamples) {
  Store s(16, 10, 30);
  // Samples in order, each with the network figure that belongs to its CPU tag.
  auto whole = [](const std::vector<r::HistorySample>& all) {
    for (size_t i = 1; i < all.size(); ++i) {
      if (all[i - 1].CPUUsagePercent >= all[i].CPUUsagePercent) return false;
    }
    for (const auto& g : all) {
      if (g.NetworkRxBytes != 100u + g.CPUUsagePercent) return false;
    }
    return true;
  };
  // torn ends both loops early; passes counts finished reader rounds so the writer can wait on
  // them.
  std::atomic<bool> stop{false};
  std::atomic<bool> torn{false};
  std::atomic<int> passes{0};
  std::thread reader([&] {
    while (!stop && !torn) {
      auto all = s.GetAllGeneral();
      if (all && !whole(*all)) torn = true;
      ++passes;
    }
  });
  // The reader must read between every two batches of appends: without that it could run
  // only after the writer ended and prove nothing.
  constexpr int kBatches = 40;
  int readsWhileWriting = 0;
  for (int b = 0; b < kBatches && !torn; ++b) {
    // Waiting for two more passes than this snapshot ensures at least one whole pass began after
    // it, since the pass running now may have started before.
    const int seen = passes.load();
    for (int i = 1; i <= 50; ++i) s.AppendGeneral(general(b * 50 + i));
    while (passes.load() < seen + 2 && !torn) std::this_thread::yield();
    ++readsWhileWriting;
  }
  stop = true;
  reader.join();
  EXPECT_FALSE(torn) << "a reader saw a sample list out of order or half written";
  EXPECT_EQ(readsWhileWriting, kBatches);
  // 40 batches of 50 give tags 1 to 2000, so the newest sample is tag 2000.
  EXPECT_EQ(tags(s.GetRecentGeneral(1)), std::vector<double>{2000});
}

}  // namespace
