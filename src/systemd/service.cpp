// The unit file and the systemctl calls of install and uninstall.
#include "systemd/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "base/context.hpp"
#include "base/replace_file.hpp"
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

base::Result<std::string> UnitText(std::string_view configPath) {
  if (configPath.empty()) return std::string(kUnitText);
  const std::string shown(configPath);
  if (configPath.front() != '/')
    return base::Error{"config path " + shown + ": must be absolute", 0};
  // systemd splits ExecStart at blanks, takes quotes and backslashes as its own, expands
  // "%" specifiers and "$" variables: each is written so the path comes back as it is.
  bool quote = false;
  std::string arg;
  for (char c : configPath) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return base::Error{
          "config path " + shown + ": control characters cannot be written in a unit", 0};
    }
    switch (c) {
      case '%':
        arg += "%%";
        break;
      case '$':
        arg += "$$";
        break;
      case '\\':
      case '"':
        quote = true;
        arg += '\\';
        arg += c;
        break;
      case ' ':
      case '\'':
      case ';':
        quote = true;
        arg += c;
        break;
      default:
        arg += c;
    }
  }
  if (quote) arg = "\"" + arg + "\"";
  std::string text(kUnitText);
  const std::string_view line = "ExecStart=/usr/local/bin/tarnwick run\n";
  const size_t at = text.find(line);
  text.insert(at + line.size() - 1, " --config " + arg);
  return text;
}

base::Status WriteUnitAt(const std::string& path, std::string_view configPath) {
  auto text = UnitText(configPath);
  if (!text.ok()) return text.error();
  // Replaced whole, so systemd never reads half a unit; a unit already there keeps the
  // mode its admin gave it.
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  return base::ReplaceFile(path, mode, *text);
}

base::Status WriteUnit(std::string_view configPath) { return WriteUnitAt(kUnitPath, configPath); }

base::Status RemoveUnitAt(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::SystemError(errno, "remove " + path);
  }
  return {};
}

base::Status RemoveUnit() { return RemoveUnitAt(kUnitPath); }

base::Status DaemonReload() { return run({"daemon-reload"}); }
base::Status Enable() { return run({"enable", "--", kUnitName}); }
base::Status Start() { return run({"start", "--", kUnitName}); }
base::Status Stop() { return run({"stop", "--", kUnitName}); }
base::Status Disable() { return run({"disable", "--", kUnitName}); }

}  // namespace tarnwick::systemd
