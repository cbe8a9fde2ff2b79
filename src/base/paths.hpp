#pragma once

// Path steps the commands and file writers share: the directory of a path, joining a name,
// resolving links and creating directories.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarnwick::base {

/// The directory part of `path` as text: "." without a slash, "/" for a name in the root,
/// else everything before the last slash. Touches no file; pure.
std::string DirOf(std::string_view path);

/// `dir` and `name` joined by one slash ("/" and "x" give "/x"). Pure.
std::string JoinPath(std::string_view dir, std::string_view name);

/// `path` with every symbolic link and "."/".." resolved (realpath(3)); nullopt when it is
/// empty or cannot be resolved (a missing part, no permission).
std::optional<std::string> RealPath(const std::string& path);

/// Creates the one directory `dir` with `mode` (less the umask). Something already there
/// is no error: it is for the caller's later open to judge, so a link planted at `dir` is
/// never followed here. Errors: "mkdir <dir>: …".
Status MakeDir(const std::string& dir, mode_t mode);

/// Creates `dir` and any missing parents with `mode` (less the umask); an existing
/// directory is fine, an existing file is ENOTDIR. Errors: "mkdir <dir>: …".
Status MakeDirs(const std::string& dir, mode_t mode);

}  // namespace tarnwick::base
