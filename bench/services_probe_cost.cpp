// CPU time of the services probe alone, over the system bus: bench/collection-cost runs it.
//
// Usage: services_probe_cost ROOT COLLECTIONS
// ROOT is a directory holding run/systemd/system (the host the probe sees); the bus is the
// one DBUS_SYSTEM_BUS_ADDRESS names. Prints one JSON object: the units listed, and this
// thread's CPU milliseconds per collection with the unit-file states kept ("listing_ms")
// and with them asked again ("refresh_ms", as once a minute or when the units change).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/host_fs.hpp"
#include "collector/probes/services.hpp"
#include "systemd/bus.hpp"
#include "thread_cpu.hpp"

int main(int argc, char** argv) {
  using namespace tarnwick;
  if (argc != 3) {
    std::fprintf(stderr, "usage: services_probe_cost ROOT COLLECTIONS\n");
    return 2;
  }
  const int collections = std::atoi(argv[2]);
  auto t = collector::ServicesProbe::Clock::time_point{} + std::chrono::hours(1);
  collector::ServicesProbe probe(base::HostFs(argv[1]), std::make_shared<systemd::SystemBus>(),
                                 nullptr, [&t] { return t; });
  const auto collect = [&] {
    auto got = probe.Collect(base::Context::Background().WithTimeout(std::chrono::seconds(25)));
    if (!got.ok() || !got->has_value()) {
      std::fprintf(stderr, "services_probe_cost: %s\n",
                   got.ok() ? "no services listed" : got.error().message.c_str());
      std::exit(1);
    }
    return (*got)->size();
  };
  // The first collection connects and asks every state; not counted.
  const size_t units = collect();
  double c0 = bench::ThreadCpuMs();
  for (int i = 0; i < collections; ++i) collect();
  const double listing = (bench::ThreadCpuMs() - c0) / collections;
  c0 = bench::ThreadCpuMs();
  for (int i = 0; i < collections; ++i) {
    t += std::chrono::minutes(1);
    collect();
  }
  const double refresh = (bench::ThreadCpuMs() - c0) / collections;
  std::printf("{\"units\": %zu, \"listing_ms\": %.4f, \"refresh_ms\": %.4f}\n", units, listing,
              refresh);
  return 0;
}
