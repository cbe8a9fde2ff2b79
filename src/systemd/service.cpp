#include "systemd/service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "base/context.hpp"
#include "base/runner.hpp"

namespace tarnwick::systemd {

namespace {

// Runs systemctl with `args`, its output going straight to ours, and waits for it.
base::Status run(const std::vector<std::string>& args) {
  std::string list = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) list += ' ';
    list += args[i];
  }
  list += "]";
  const std::string prefix = "systemctl " + list;
  // Our own buffered console text must come out before the child's.
  std::cout.flush();
  std::fflush(stdout);
  auto res = base::RunChild(base::Context::Background(), "systemctl", args,
                            base::ChildOutput::kPassThrough);
  if (!res.ok()) return res.error().wrap(prefix);
  if (auto failure = res->Failure()) return failure->wrap(prefix);
  return {};
}

}  // namespace

bool Available() { return base::LookPath("systemctl").has_value(); }

base::Status WriteUnitAt(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::SystemError(errno, "open " + path);
  std::string_view rest = kUnitText;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::SystemError(err, "write " + path);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return base::SystemError(errno, "close " + path);
  return {};
}

base::Status WriteUnit() { return WriteUnitAt(kUnitPath); }

base::Status RemoveUnitAt(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::SystemError(errno, "remove " + path);
  }
  return {};
}

base::Status RemoveUnit() { return RemoveUnitAt(kUnitPath); }

base::Status DaemonReload() { return run({"daemon-reload"}); }
base::Status Enable() { return run({"enable", kUnitName}); }
base::Status Start() { return run({"start", kUnitName}); }
base::Status Stop() { return run({"stop", kUnitName}); }
base::Status Disable() { return run({"disable", kUnitName}); }

}  // namespace tarnwick::systemd
