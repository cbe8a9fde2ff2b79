// The agent's own process: descriptor limit and budget, open descriptors, allocator settings.
#include "base/own_process.hpp"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>

#include "base/runner.hpp"

namespace tarnwick::base {

std::optional<uint64_t> SoftDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(rl.rlim_cur);
}

std::optional<std::size_t> DescriptorsToShare() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::nullopt;
  const rlim_t soft = rl.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : rl.rlim_cur;
  return static_cast<std::size_t>(soft);
}

void RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  // Children keep the limit the agent was given: the raise is for its own connections.
  SetChildDescriptorLimit(rl.rlim_cur);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);  // on failure the limit stays as it is
}

std::size_t HeldFileBudget() {
  const auto soft = DescriptorsToShare();
  return soft ? std::min<std::size_t>(*soft / 8, 1536) : 0;
}

std::optional<std::size_t> OpenDescriptorCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::size_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // The listing's own descriptor is closed again on return.
  return n > 0 ? n - 1 : 0;
}

// By default glibc hands the top of a heap back to the system as soon as 128 KiB of it is
// free, serves blocks from 128 KiB up from fresh mappings, and gives busy threads heaps of
// their own. Under a stream of kept-alive requests each answer's buffers are freed and
// taken again, so the heaps were trimmed and faulted back in over and over (a page fault
// every 10 to 20 requests, a quarter of the CPU per request). Freed memory now stays for
// reuse up to 1 MiB, in the one heap malloc_trim empties completely: the server releases
// it when a burst of connections ends, so the resident size still returns after load.
void KeepFreedMemoryForReuse() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace tarnwick::base
