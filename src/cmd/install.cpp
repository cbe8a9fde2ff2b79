#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "systemd/service.hpp"
#include "tls/tls.hpp"

namespace tarnwick::cmd {

namespace {

// All symbolic links resolved; nullopt when the path cannot be resolved.
std::optional<std::string> resolve(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out = real;
  std::free(real);
  return out;
}

base::Status copyBytes(int in, int out, const std::string& src, const std::string& tmp) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SystemError(errno, "read " + src);
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::SystemError(errno, "write " + tmp);
      }
      off += w;
    }
  }
}

}  // namespace

base::Status installBinaryFrom(const std::string& source, const std::string& dest) {
  // An unresolvable source stays empty and fails at the open below.
  const std::string src = resolve(source).value_or("");
  const std::string dst = resolve(dest).value_or(dest);
  if (src == dst) return {};  // the installed copy is the one running

  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::SystemError(errno, "open " + src);

  const size_t slash = dest.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : dest.substr(0, slash);
  const std::string name = slash == std::string::npos ? dest : dest.substr(slash + 1);
  std::string tmp = dir + "/." + name + ".tmp-XXXXXX";
  int out = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return base::SystemError(err, "create temporary file in " + dir);
  }
  auto fail = [&](const base::Error& e) -> base::Status {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return e;
  };
  if (auto s = copyBytes(in, out, src, tmp); !s.ok()) return fail(s.error());
  if (::fchmod(out, 0755) != 0) return fail(base::SystemError(errno, "chmod " + tmp));
  if (::fsync(out) != 0) return fail(base::SystemError(errno, "fsync " + tmp));
  ::close(in);
  if (::close(out) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::SystemError(err, "close " + tmp);
  }
  // Renaming replaces the directory entry only: a running copy keeps its old file, and
  // readers never see a half-written executable.
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::SystemError(err, "rename " + tmp + " " + dest);
  }
  return {};
}

base::Status installBinary() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::SystemError(errno, "readlink /proc/self/exe");
  return installBinaryFrom(std::string(buf, static_cast<size_t>(n)), kBinaryPath);
}

std::string serverIP() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "SERVER_IP";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &to.sin_addr);
  std::string out = "SERVER_IP";
  // Connecting a UDP socket sends nothing; it only makes the kernel choose the route and
  // the local address.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    char text[INET6_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      if (local.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&local);
        if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) != nullptr) out = text;
      } else if (local.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&local);
        if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text) != nullptr) out = text;
      }
    }
  }
  ::close(fd);
  return out;
}

void printInstallSummary(const config::Config& cfg, int64_t port, std::ostream& out,
                         const std::string& fingerprint) {
  const std::string ip = serverIP();
  const std::string base =
      (fingerprint.empty() ? "http://" : "https://") + ip + ":" + std::to_string(port);
  out << "\n"
      << "Tarnwick installed successfully.\n"
      << "\n"
      << "API URL:\n"
      << base << "\n"
      << "\n"
      << "Health:\n"
      << base << "/health\n"
      << "\n";
  if (!fingerprint.empty()) {
    out << "Certificate SHA-256 fingerprint (pin it in the app):\n" << fingerprint << "\n\n";
  }
  out << "Server Token (register in Android app):\n"
      << cfg.Token << "\n"
      << "\n";
}

int cmdInstall(const std::vector<std::string>& args) {
  FlagSet flags("install");
  int64_t port = 0;
  std::string configPath;
  DefineServeFlags(flags, &port, &configPath);
  bool useTls = false;
  flags.Bool("tls", &useTls, "serve HTTPS with a new self-signed certificate");
  auto parsed = flags.Parse(args, std::cerr);
  if (parsed.outcome != FlagSet::Outcome::kOk) return parsed.ExitStatus();

  if (::geteuid() != 0) {
    std::cerr << "install must be run as root (try: sudo tarnwick install)\n";
    return 1;
  }
  auto log = newLogger();

  // The unit always reads the default path, so its directory is made even when --config
  // names a file elsewhere.
  if (auto s = config::MakeDirs(config::kConfigDir); !s.ok()) {
    log->Error("could not create config directory", {{"error", s.error().message}});
    return 1;
  }
  auto prepared = loadOrCreate(configPath);
  if (!prepared.ok()) {
    log->Error("could not prepare configuration", {{"error", prepared.error().message}});
    return 1;
  }
  config::Config& cfg = prepared->cfg;
  if (port > 0) {
    cfg.ListenPort = port;
    if (auto s = cfg.Save(); !s.ok()) {
      log->Error("could not save configuration", {{"error", s.error().message}});
      return 1;
    }
  }

  if (useTls) {
    if (auto s = ensureTls(cfg); !s.ok()) {
      log->Error("could not create TLS certificate", {{"error", s.error().message}});
      return 1;
    }
  }

  if (auto s = installBinary(); !s.ok()) {
    log->Warn("could not copy binary", {{"path", kBinaryPath}, {"error", s.error().message}});
  }

  if (!systemd::Available()) {
    log->Warn("systemctl not available; skipping service installation");
  } else {
    if (auto s = systemd::WriteUnit(); !s.ok()) {
      log->Error("could not write systemd unit", {{"error", s.error().message}});
      return 1;
    }
    if (auto s = systemd::DaemonReload(); !s.ok()) {
      log->Error("daemon-reload failed", {{"error", s.error().message}});
      return 1;
    }
    if (auto s = systemd::Enable(); !s.ok()) {
      log->Error("enabling service failed", {{"error", s.error().message}});
    }
    if (auto s = systemd::Start(); !s.ok()) {
      log->Error("starting service failed", {{"error", s.error().message}});
    }
  }

  std::string fingerprint;
  if (cfg.TlsEnabled()) {
    auto fp = tls::FingerprintFile(cfg.TlsCertFile);
    if (fp.ok()) {
      fingerprint = *fp;
    } else {
      log->Warn("could not read TLS certificate", {{"error", fp.error().message}});
      fingerprint = "(unavailable)";
    }
  }
  printInstallSummary(cfg, config::ResolvePort(port, &cfg), std::cout, fingerprint);
  return 0;
}

}  // namespace tarnwick::cmd
