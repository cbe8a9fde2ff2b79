// Parsers of the per-process /proc files and of /etc/passwd, and the user names it holds.
#include "collector/probes/process_text.hpp"

#include <sys/stat.h>

#include <array>

#include "base/strings.hpp"

namespace tarnwick::collector {

namespace {

// The value of a "Key:\tvalue" line when the line starts with `key` and a colon.
std::optional<std::string_view> valueOf(std::string_view line, std::string_view key) {
  if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') {
    return std::nullopt;
  }
  return line.substr(key.size() + 1);
}

// Calls `each` with the lines of `text` in order until it returns false. These files are
// read for every process in every collection; walking them in place spares a list of lines.
template <class Each>
void eachLine(std::string_view text, Each each) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!each(line) || nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  // After the command name the first field is field 3 (the state letter); the last one
  // read is field 42. Split in place: every process's stat is parsed in every collection.
  constexpr size_t kFirst = 3, kLast = 42;
  std::array<std::string_view, kLast - kFirst + 1> f;
  size_t count = 0;
  for (std::string_view rest = text.substr(close + 1); count < f.size();) {
    size_t i = 0;
    while (i < rest.size() && base::IsSpace(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !base::IsSpace(rest[j])) ++j;
    if (j == i) break;
    f[count++] = rest.substr(i, j - i);
    rest.remove_prefix(j);
  }
  auto field = [&](size_t n) -> std::optional<uint64_t> {
    if (n - kFirst >= count) return std::nullopt;
    return base::ParseU64(f[n - kFirst]);
  };
  auto utime = field(14), stime = field(15), start = field(22);
  if (!utime || !stime || !start) return std::nullopt;
  ProcStat s;
  s.UserTicks = *utime;
  s.SystemTicks = *stime;
  s.StartTicks = *start;
  s.BlockIOTicks = field(42).value_or(0);
  s.Comm = std::string(text.substr(open + 1, close - open - 1));
  if (f[0].size() == 1) s.State = f[0].front();
  s.RSSPages = field(24).value_or(0);
  s.Flags = field(9).value_or(0);
  return s;
}

std::string KernelThreadStatusName(std::string_view comm) {
  // status prints the task name through seq_escape_str(..., "\n\\"): only these two
  // characters are escaped, as C escapes.
  std::string out;
  out.reserve(comm.size());
  for (char c : comm) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return std::string(base::TrimBlanks(out));
}

ProcStatus ParseProcStatus(std::string_view text) {
  ProcStatus s;
  // The three lines wanted come first of some fifty; the walk ends once all were seen.
  bool name = false, state = false, uid = false;
  eachLine(text, [&](std::string_view line) {
    if (auto v = valueOf(line, "Name")) {
      name = true;
      s.Name = std::string(base::TrimBlanks(*v));
    } else if (auto st = valueOf(line, "State")) {
      state = true;
      std::string_view t = base::TrimBlanks(*st);
      if (!t.empty()) s.State = t.front();
    } else if (auto u = valueOf(line, "Uid")) {
      uid = true;
      const std::string_view ids = base::TrimBlanks(*u);
      if (auto id = base::ParseU64(ids.substr(0, ids.find_first_of(" \t")));
          id && *id <= UINT32_MAX) {
        s.RealUID = static_cast<uint32_t>(*id);
      }
    }
    return !(name && state && uid);
  });
  return s;
}

std::pair<uint64_t, uint64_t> ParseProcIO(std::string_view text) {
  uint64_t rchar = 0, wchar = 0;
  bool readSeen = false, writeSeen = false;
  eachLine(text, [&](std::string_view line) {
    if (auto read = valueOf(line, "rchar")) {
      readSeen = true;
      rchar = base::ParseU64(base::TrimSpace(*read)).value_or(0);
    } else if (auto written = valueOf(line, "wchar")) {
      writeSeen = true;
      wchar = base::ParseU64(base::TrimSpace(*written)).value_or(0);
    }
    return !(readSeen && writeSeen);
  });
  return {rchar, wchar};
}

std::string JoinCmdline(std::string_view raw) {
  std::string out;
  for (std::string_view piece : base::Split(raw, '\0')) {
    if (piece.empty()) continue;
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

std::string ProcessNameFrom(std::string_view comm, std::string_view statusName,
                            std::string_view cmdline) {
  if (!comm.empty() && comm.back() == '\n') comm.remove_suffix(1);
  if (!comm.empty() && comm.size() <= 14) return std::string(comm);
  std::string_view name = base::TrimBlanks(statusName);
  if (name.size() < 15 || cmdline.empty()) return std::string(name);
  // Long names are cut to 15 bytes by the kernel; argv[0] usually has the whole name.
  std::string_view arg0 = cmdline.substr(0, cmdline.find('\0'));
  while (arg0.size() > 1 && arg0.back() == '/') arg0.remove_suffix(1);
  size_t slash = arg0.rfind('/');
  std::string_view base =
      slash == std::string_view::npos || arg0.size() == 1 ? arg0 : arg0.substr(slash + 1);
  if (base.substr(0, name.size()) == name) return std::string(base);
  return std::string(name);
}

std::string_view ProcessStateName(char letter) {
  switch (letter) {
    case 'R':
      return "running";
    case 'S':
      return "sleep";
    case 'D':
    case 'U':
      return "blocked";
    case 'T':
    case 't':
      return "stop";
    case 'Z':
      return "zombie";
    case 'I':
      return "idle";
    case 'W':
      return "wait";
    case 'L':
      return "lock";
    case 'A':
      return "daemon";
    case 'E':
      return "detached";
    case 'O':
      return "orphan";
    case 'Y':
      return "system";
    default:
      return "";
  }
}

std::unordered_map<uint32_t, std::string> ParsePasswd(std::string_view text) {
  std::unordered_map<uint32_t, std::string> users;
  for (std::string_view line : base::Lines(text)) {
    if (line.empty() || line.front() == '#') continue;
    auto f = base::Split(line, ':');
    if (f.size() < 3 || f[0].empty()) continue;
    auto uid = base::ParseU64(f[2]);
    if (!uid || *uid > UINT32_MAX) continue;
    users.try_emplace(static_cast<uint32_t>(*uid), std::string(f[0]));
  }
  return users;
}

const std::unordered_map<uint32_t, std::string>& PasswdNames::Refresh(const base::HostFs& host) {
  const std::string path = host.Path("/etc/passwd");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    stamp_.reset();
    names_.clear();
    return names_;
  }
  const Stamp now{static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_ino)};
  if (stamp_ && *stamp_ == now) return names_;
  ++reads_;
  auto text = base::ReadWholeFile(path);
  if (!text.ok()) {
    stamp_.reset();
    names_.clear();
    return names_;
  }
  names_ = ParsePasswd(*text);
  stamp_ = now;
  return names_;
}

}  // namespace tarnwick::collector
