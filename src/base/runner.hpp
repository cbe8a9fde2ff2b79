#pragma once

// The child-process runner used for systemctl and ping.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tarnwick::base {

/// Where a child's output goes.
enum class ChildOutput {
  kStdout,       ///< capture standard output; standard error is discarded
  kMerged,       ///< capture standard output and standard error together
  kDiscard,      ///< discard both
  kPassThrough,  ///< both go straight to this process's own standard output and error
};

/// What a finished child left behind.
struct ChildResult {
  std::string output;     ///< captured bytes (empty unless captured)
  int exitCode = -1;      ///< exit status, -1 when it ended by a signal
  int signal = 0;         ///< the terminating signal, 0 when it exited
  bool timedOut = false;  ///< killed because the context ended
  /// True when the child exited with status 0.
  [[nodiscard]] bool Success() const { return exitCode == 0 && !timedOut; }
  /// The failure as an error text: "exit status 1", "signal: killed"; nullopt on success.
  [[nodiscard]] std::optional<Error> Failure() const;
};

/// Finds an executable by name in the absolute entries of PATH; relative and empty entries
/// are skipped, so a file in the working directory is never picked up. A name with a slash
/// is used as it is. Returns nullopt when there is none. Callers that run the same program
/// several times in one collection look it up once and pass the path to RunChild.
std::optional<std::string> LookPath(std::string_view name);

/// The environment a child is given: this process's own without TARNWICK_APP_TOKEN and
/// with LC_ALL=C.UTF-8 in place of any LC_ALL, so commands print their untranslated,
/// year-month-day forms whatever the agent's locale. Pure.
std::vector<std::string> ChildEnvironment(const char* const* env);

/// Runs `program` (looked up on PATH; a path with a slash is run as it is) with `args`, no
/// shell, standard input from /dev/null, descriptors 0 to 2 only, default signal handling,
/// the ChildEnvironment and the descriptor limit of SetChildDescriptorLimit.
/// Waits on `ctx`: when the context ends first the child's process group is killed
/// (SIGKILL) and reaped, and the result has timedOut set. The child is always reaped.
/// Captured output is capped at 16 MiB. Returns an error only when the child could not
/// be started (not found, context already ended, spawn failure); a non-zero exit is
/// reported in the result. Thread-safe.
Result<ChildResult> RunChild(const Context& ctx, std::string_view program,
                             const std::vector<std::string>& args,
                             ChildOutput output = ChildOutput::kStdout);

/// Children started from now on get `soft` as their soft descriptor limit (capped by the
/// hard one) instead of this process's own; 0 restores the default. For a process that
/// raised its own limit: its children keep the one it was given. Thread-safe.
void SetChildDescriptorLimit(std::uint64_t soft);

/// Sends SIGKILL to every child RunChild is still waiting for (and to its process group).
/// The last resort of a stop whose collections did not end in time; the waiting calls
/// still reap them. Thread-safe.
void KillRunningChildren();

}  // namespace tarnwick::base
