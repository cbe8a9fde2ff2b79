#pragma once

// Atomic replacement of a file: readers and a crash see the old content or the new one,
// never a partial file.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarnwick::base {

/// Fills the temporary file: `fd` is open for writing, `tmpPath` names it for messages.
using FileFiller = std::function<Status(int fd, const std::string& tmpPath)>;

/// Replaces `target` with what `fill` writes: a temporary file of mode `mode` is created in
/// target's directory, filled, synced, renamed over `target`, and the directory is synced
/// so the rename survives a crash (file systems that cannot sync a directory are accepted).
/// The temporary file never exists with a wider mode than `mode`, and is removed on any
/// failure. Errors name the step and path ("rename /x/.f.tmp-ab12cd /x/f: …").
Status ReplaceFile(const std::string& target, mode_t mode, const FileFiller& fill);
/// ReplaceFile inside an opened directory: `name` (one path component) in `dirFd` is
/// replaced by a file of mode `mode` holding `data`. The temporary file is created with
/// O_EXCL and O_NOFOLLOW and renamed within the same descriptor, so nothing swapped into
/// the directory's path meanwhile is followed. `dirName` names the directory in errors.
Status ReplaceFileAt(int dirFd, const std::string& dirName, const std::string& name, mode_t mode,
                     std::string_view data);
/// ReplaceFile writing `data`; a failed write returns the system error unprefixed.
Status ReplaceFile(const std::string& target, mode_t mode, std::string_view data);
/// Writes all of `data` to `fd`, retrying interrupted and short writes.
Status WriteAll(int fd, std::string_view data);

}  // namespace tarnwick::base
