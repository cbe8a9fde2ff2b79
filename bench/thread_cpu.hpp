#pragma once

// The calling thread's CPU time, for the benchmark programs that time one probe.

#include <time.h>

namespace tarnwick::bench {

/// CPU milliseconds this thread has used so far.
inline double ThreadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace tarnwick::bench
