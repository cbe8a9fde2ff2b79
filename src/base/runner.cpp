// Running child processes: spawning, capturing output, deadlines, killing and reaping.
#include "base/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/unique_fd.hpp"

extern char** environ;

namespace tarnwick::base {

namespace {

constexpr size_t kMaxOutput = 16u << 20;

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGSEGV:
      return "segmentation fault";
    case SIGABRT:
      return "aborted";
    case SIGPIPE:
      return "broken pipe";
    default:
      return "signal " + std::to_string(sig);
  }
}

// Milliseconds to wait in one poll round: short enough to notice a cancelled context.
int pollSlice(const Context& ctx) {
  auto rem = ctx.Remaining();
  if (!rem) return 100;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 100));
}

// Children being waited for, so a stop can end them even when their collection cannot be
// joined. An entry leaves the list before its child is reaped, so a recycled pid is never
// signalled.
struct LiveChild {
  pid_t pid;
  bool group;
};
std::mutex liveMu;
std::vector<LiveChild>& liveChildren() {
  static std::vector<LiveChild> live;
  return live;
}

void track(pid_t pid, bool group) {
  std::lock_guard lock(liveMu);
  liveChildren().push_back({pid, group});
}

void untrack(pid_t pid) {
  std::lock_guard lock(liveMu);
  std::erase_if(liveChildren(), [pid](const LiveChild& c) { return c.pid == pid; });
}

}  // namespace

std::optional<Error> ChildResult::Failure() const {
  if (timedOut) return Error{"signal: killed", 0};
  if (signal != 0) return Error{"signal: " + signalName(signal), 0};
  if (exitCode != 0) return Error{"exit status " + std::to_string(exitCode), 0};
  return std::nullopt;
}

std::optional<std::string> LookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (isExecutableFile(p)) return p;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty and relative entries ("", ".", "bin") name places relative to wherever the
    // agent was started; a file planted there must never run as root, so only absolute
    // entries are searched.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      candidate += '/';
      candidate += name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::vector<std::string> ChildEnvironment(const char* const* env) {
  std::vector<std::string> out;
  for (; env != nullptr && *env != nullptr; ++env) {
    std::string_view entry = *env;
    // The app token is the agent's secret, not the children's; LC_ALL is replaced below.
    if (entry.starts_with("TARNWICK_APP_TOKEN=") || entry.starts_with("LC_ALL=")) continue;
    out.emplace_back(entry);
  }
  // C.UTF-8 is built into glibc: always present, never translated, and `who` prints
  // dates as 2024-05-01 09:12 under it.
  out.emplace_back("LC_ALL=C.UTF-8");
  return out;
}

void KillRunningChildren() {
  std::lock_guard lock(liveMu);
  for (const auto& c : liveChildren()) {
    if (c.group) ::kill(-c.pid, SIGKILL);
    ::kill(c.pid, SIGKILL);
  }
}

Result<ChildResult> RunChild(const Context& ctx, std::string_view program,
                             const std::vector<std::string>& args, ChildOutput output) {
  auto path = LookPath(program);
  if (!path) {
    return Error{"exec: \"" + std::string(program) + "\": executable file not found in $PATH",
                 ENOENT};
  }
  if (ctx.Done()) return Error{"context deadline exceeded", ETIMEDOUT};

  std::vector<std::string> argvStore;
  argvStore.reserve(args.size() + 1);
  argvStore.emplace_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  const bool capture = output == ChildOutput::kStdout || output == ChildOutput::kMerged;
  UniqueFd readEnd, writeEnd;
  if (capture) {
    int pipeFds[2] = {-1, -1};
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return SystemError(errno, "pipe");
    readEnd = UniqueFd(pipeFds[0]);
    writeEnd = UniqueFd(pipeFds[1]);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  switch (output) {
    case ChildOutput::kStdout:
      posix_spawn_file_actions_adddup2(&fa, writeEnd.Get(), STDOUT_FILENO);
      posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
      break;
    case ChildOutput::kMerged:
      posix_spawn_file_actions_adddup2(&fa, writeEnd.Get(), STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&fa, writeEnd.Get(), STDERR_FILENO);
      break;
    case ChildOutput::kDiscard:
      posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
      break;
    case ChildOutput::kPassThrough:
      break;
  }
  // Descriptors 0-2 only: the agent's listening socket, client connections and files are
  // none of a child's business, and a child that outlives the agent must not keep the port.
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a deadline kill also ends whatever the child started.
  // Default signal dispositions, since this process blocks or catches some.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (output != ChildOutput::kPassThrough) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> envStore = ChildEnvironment(environ);
  std::vector<char*> envp;
  envp.reserve(envStore.size() + 1);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  const bool group = output != ChildOutput::kPassThrough;
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  writeEnd.Reset();
  if (rc != 0) return SystemError(rc, "fork/exec " + *path);
  // Should anything below throw (an allocation), the child is still ended and reaped.
  struct Reaper {
    pid_t pid;
    bool group;
    bool armed = true;
    ~Reaper() {
      if (!armed) return;
      if (group) ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      untrack(pid);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  } reaper{pid, group};
  track(pid, group);

  ChildResult result;
  auto killChild = [&] {
    if (group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    result.timedOut = true;
  };

  if (capture) {
    char buf[8192];
    for (;;) {
      if (ctx.Done()) {
        killChild();
        break;
      }
      pollfd pfd{readEnd.Get(), POLLIN, 0};
      int pr = ::poll(&pfd, 1, pollSlice(ctx));
      if (pr < 0 && errno != EINTR) break;
      if (pr <= 0) continue;
      ssize_t n = ::read(readEnd.Get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (n == 0) break;
      if (result.output.size() < kMaxOutput) {
        result.output.append(buf,
                             std::min(static_cast<size_t>(n), kMaxOutput - result.output.size()));
      }
    }
    readEnd.Reset();
  }

  // Wait, still honouring the context: a child may close its output and keep running.
  // WNOWAIT leaves the child unreaped until it is off the list of live children.
  for (;;) {
    siginfo_t info{};
    const int wr = ::waitid(P_PID, static_cast<id_t>(pid), &info,
                            WEXITED | WNOWAIT | (result.timedOut ? 0 : WNOHANG));
    if (wr == 0 && info.si_pid == pid) break;
    if (wr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ctx.Done()) {
      killChild();
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(pollSlice(ctx), 5) + 1));
  }
  reaper.armed = false;
  untrack(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace tarnwick::base
