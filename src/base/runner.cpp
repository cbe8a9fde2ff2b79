// Running child processes: spawning, capturing output, deadlines, killing and reaping.
#include "base/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// The soft descriptor limit children start with; 0: the agent's own.
std::atomic<rlim_t> childSoftNofile{0};

// What the child does between vfork and exec.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  ChildOutput output;
  int outFd;      // the pipe's write end, or -1
  bool group;     // in a process group of its own
  rlim_t nofile;  // soft descriptor limit to set; 0: leave
};

rlim_t childNofile() { return childSoftNofile.load(std::memory_order_relaxed); }

// `fd` as descriptor `to`, inherited across exec.
bool moveTo(int fd, int to) {
  if (fd == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(fd, to) == to;
}

// Opens `path` as descriptor `to`, inherited across exec.
bool openAs(const char* path, int flags, int to) {
  const int fd = ::open(path, flags);
  if (fd < 0) return false;
  if (fd == to) return true;
  const bool ok = ::dup2(fd, to) == to;
  ::close(fd);
  return ok;
}

// The child's side, on the parent's memory and stack until exec: system calls only, every
// signal blocked until the handlers are back to their defaults. A failure is left in
// `*failure` for the parent, which is suspended until the exec or the exit.
[[noreturn]] void becomeChild(const ChildPlan& p, volatile int* failure) {
  const auto fail = [failure] {
    *failure = errno != 0 ? errno : EINVAL;
    ::_exit(127);
  };
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // some cannot be set
  // Own process group, so a deadline kill also ends whatever the child started.
  if (p.group && ::setpgid(0, 0) != 0) fail();
  // The agent raised its own limit for its connections; a child gets the limit it would
  // have had, since some programs size tables by it or close every descriptor up to it.
  if (p.nofile != 0) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) fail();
    rl.rlim_cur = std::min(p.nofile, rl.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) fail();
  }
  if (!openAs("/dev/null", O_RDONLY, STDIN_FILENO)) fail();
  bool ok = true;
  switch (p.output) {
    case ChildOutput::kStdout:
      ok = moveTo(p.outFd, STDOUT_FILENO) && openAs("/dev/null", O_WRONLY, STDERR_FILENO);
      break;
    case ChildOutput::kMerged:
      ok = moveTo(p.outFd, STDOUT_FILENO) && moveTo(STDOUT_FILENO, STDERR_FILENO);
      break;
    case ChildOutput::kDiscard:
      ok = openAs("/dev/null", O_WRONLY, STDOUT_FILENO) &&
           openAs("/dev/null", O_WRONLY, STDERR_FILENO);
      break;
    case ChildOutput::kPassThrough:
      break;
  }
  if (!ok) fail();
  // Descriptors 0-2 only: the agent's listening socket, client connections and files are
  // none of a child's business, and a child that outlives the agent must not keep the port.
  if (::close_range(STDERR_FILENO + 1, ~0U, 0) != 0) {
    rlimit rl{};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 65536;
    for (rlim_t fd = STDERR_FILENO + 1; fd < top; ++fd) ::close(static_cast<int>(fd));
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path, p.argv, p.envp);
  fail();
  ::_exit(127);
}

struct SpawnOutcome {
  pid_t pid = -1;
  int error = 0;
};

// Starts the child as posix_spawn would, with the descriptor limit as well: vfork, so the
// agent's memory is not copied, and the parent waits only until the exec.
SpawnOutcome spawn(const ChildPlan& plan) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  volatile int failure = 0;
  const pid_t pid = ::vfork();
  if (pid == 0) becomeChild(plan, &failure);
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return {-1, forkError};
  if (failure != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {-1, failure};
  }
  return {pid, 0};
}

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

void SetChildDescriptorLimit(std::uint64_t soft) {
  childSoftNofile.store(static_cast<rlim_t>(soft), std::memory_order_relaxed);
}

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

  std::vector<std::string> envStore = ChildEnvironment(environ);
  std::vector<char*> envp;
  envp.reserve(envStore.size() + 1);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  const bool group = output != ChildOutput::kPassThrough;
  ChildPlan plan{path->c_str(),  argv.data(), envp.data(),  output,
                 writeEnd.Get(), group,       childNofile()};
  const SpawnOutcome spawned = spawn(plan);
  writeEnd.Reset();
  if (spawned.error != 0) return SystemError(spawned.error, "fork/exec " + *path);
  const pid_t pid = spawned.pid;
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
