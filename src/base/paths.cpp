// Path steps: the directory of a path, joining, resolving links, creating directories.
#include "base/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace tarnwick::base {

std::string DirOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::optional<std::string> RealPath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out = real;
  std::free(real);
  return out;
}

Status MakeDir(const std::string& dir, mode_t mode) {
  // mkdir never follows a link in the last component.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return SystemError(errno, "mkdir " + dir);
  return {};
}

Status MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SystemError(ENOTDIR, "mkdir " + dir);
  }
  const std::string parent = DirOf(dir);
  if (parent != dir && parent != ".") {
    if (auto s = MakeDirs(parent, mode); !s.ok()) return s;
  }
  if (auto s = MakeDir(dir, mode); !s.ok()) return s;
  // Someone else may have made it meanwhile, as a directory or as something else.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return SystemError(ENOTDIR, "mkdir " + dir);
  }
  return {};
}

}  // namespace tarnwick::base
