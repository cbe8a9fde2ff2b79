#pragma once

// What the agent knows of its own process: its descriptor limit and what it keeps of it,
// the descriptors it has open, and how its allocator keeps and hands back freed memory.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarnwick::base {

/// The soft descriptor limit (RLIMIT_NOFILE); nullopt when it cannot be read or there is
/// none.
std::optional<uint64_t> SoftDescriptorLimit();

/// The soft limit as a number of descriptors to share out: an unlimited one counts 2^20;
/// nullopt when it cannot be read.
std::optional<std::size_t> DescriptorsToShare();

/// Raises the soft descriptor limit to the hard one. A service manager's default soft
/// limit (1024) is far under the hard one; on failure the limit stays as it is.
void RaiseDescriptorLimit();

/// Descriptors the process probe may hold open between collections: an eighth of the soft
/// limit, at most 1536, so client connections keep the rest; 0 when the limit cannot be
/// read.
std::size_t HeldFileBudget();

/// Descriptors open in this process now, the listing's own not counted; nullopt when
/// /proc/self/fd cannot be listed.
std::optional<std::size_t> OpenDescriptorCount();

/// Keeps freed memory for reuse up to 1 MiB in one heap, with blocks up to 1 MiB served from
/// it (glibc; nothing elsewhere). Call once at start, before any thread.
void KeepFreedMemoryForReuse();

/// Hands the heap's free memory back to the system (glibc; nothing elsewhere).
void ReleaseFreedMemory();

}  // namespace tarnwick::base
