#pragma once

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

/// Finds an executable by name on PATH (a name with a slash is used as it is).
/// Returns nullopt when there is none.
std::optional<std::string> LookPath(std::string_view name);

/// Runs `program` (looked up on PATH) with `args`, no shell, standard input from
/// /dev/null. Waits on `ctx`: when the context ends first the child's process group is
/// killed (SIGKILL) and reaped, and the result has timedOut set. The child is always
/// reaped. Captured output is capped at 16 MiB. Returns an error only when the child
/// could not be started (not found, context already ended, spawn failure); a non-zero
/// exit is reported in the result.
Result<ChildResult> RunChild(const Context& ctx, std::string_view program,
                             const std::vector<std::string>& args,
                             ChildOutput output = ChildOutput::kStdout);

}  // namespace tarnwick::base
