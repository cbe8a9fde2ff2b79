// CPU time of each general-collection probe alone, on this host: where a collection's time goes.
//
// Usage: probe_costs COLLECTIONS [PAUSE_MS]
// Runs the real probes as a general collection calls them, COLLECTIONS times with PAUSE_MS
// (default 1000) between collections so caches cool as they do between real collections, and
// prints one JSON object: this thread's CPU milliseconds per collection for each probe.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/host_fs.hpp"
#include "collector/probes/probes.hpp"
#include "thread_cpu.hpp"

int main(int argc, char** argv) {
  using namespace tarnwick;
  if (argc < 2) {
    std::fprintf(stderr, "usage: probe_costs COLLECTIONS [PAUSE_MS]\n");
    return 2;
  }
  const int collections = std::atoi(argv[1]);
  const int pauseMs = argc > 2 ? std::atoi(argv[2]) : 1000;
  const base::HostFs host("/");
  collector::Probes p = collector::Probes::ForHost(host);
  std::map<std::string, double> ms;
  const auto timed = [&](const char* name, auto&& f) {
    const double c0 = bench::ThreadCpuMs();
    f();
    ms[name] += bench::ThreadCpuMs() - c0;
  };
  for (int i = 0; i <= collections; ++i) {
    if (i == 1) ms.clear();  // the first collection opens and learns; not counted
    const auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(25));
    timed("begin", [&] { p.Begin(ctx); });
    collector::SharedReadings s;
    timed("readings", [&] { s = p.Readings(ctx); });
    timed("system", [&] { p.System(ctx, s); });
    timed("cpu", [&] { p.CPU(ctx, s); });
    timed("memory", [&] { p.Memory(ctx, s); });
    timed("disks", [&] { p.Disks(ctx); });
    timed("disk_io", [&] { p.DiskIO(ctx); });
    timed("network", [&] { p.Network(ctx); });
    collector::ProcessIds pids;
    timed("pids", [&] { pids = p.Pids(ctx); });
    timed("connections", [&] { p.Connections(ctx, pids); });
    timed("processes", [&] { p.Processes(ctx, s, pids); });
    timed("services", [&] { (void)p.Services(ctx); });
    timed("users", [&] { p.Users(ctx); });
    if (i < collections) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
  double total = 0;
  std::printf("{");
  for (const auto& [name, v] : ms) {
    std::printf("\"%s\": %.4f, ", name.c_str(), v / collections);
    total += v;
  }
  std::printf("\"total\": %.4f}\n", total / collections);
  return 0;
}
