// `tarnwick install`: configuration, executable, unit file and the summary.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "base/paths.hpp"
#include "base/replace_file.hpp"
#include "base/unique_fd.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "systemd/service.hpp"
#include "tls/tls.hpp"

namespace tarnwick::cmd {

namespace {

// Reads `in` in chunks of up to 64 KiB and writes each chunk fully to `out` until read reports end
// of input. An interrupted read is retried. A read error names the source file and a write error
// names the temporary file.
base::Status copyBytes(int in, int out, const std::string& src, const std::string& tmp) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SystemError(errno, "read " + src);
    }
    // A read of zero bytes means end of input, and the empty status reports success.
    if (n == 0) return {};
    if (auto s = base::WriteAll(out, std::string_view(buf, static_cast<size_t>(n))); !s.ok()) {
      return s.error().wrap("write " + tmp);
    }
  }
}

}  // namespace

// Both paths are resolved before comparing, so a symlink to the running binary and the binary
// itself count as the same file. The source is opened before ReplaceFile is called, so an
// unreadable source returns its error without ReplaceFile ever running.
base::Status InstallBinaryFrom(const std::string& source, const std::string& dest) {
  // An unresolvable source stays empty and fails at the open below.
  const std::string src = base::RealPath(source).value_or("");
  // A destination that does not exist yet keeps its given text, which cannot match a resolved
  // source, so the copy goes ahead.
  const std::string dst = base::RealPath(dest).value_or(dest);
  if (src == dst) return {};  // the installed copy is the one running

  base::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return base::SystemError(errno, "open " + src);
  // Mode 0755 makes the installed copy executable by everyone. The callback fills the descriptor
  // ReplaceFile hands it and uses `tmp` only in error messages.
  return base::ReplaceFile(dest, 0755, [&](int out, const std::string& tmp) {
    return copyBytes(in.Get(), out, src, tmp);
  });
}

// An empty path means the default path. A relative path is joined to the working directory, but
// stays relative if that directory cannot be read. lexically_normal drops "." and ".." without
// touching the filesystem, so "conf/../x.json" run from /root becomes "/root/x.json".
std::string AbsoluteConfigPath(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = path.empty() ? fs::path(config::DefaultPath()) : fs::path(path);
  if (p.is_relative()) {
    const fs::path cwd = fs::current_path(ec);
    if (!ec) p = cwd / p;
  }
  return p.lexically_normal().string();
}

// Returns empty when the path resolves to the default one, so the unit names no config file in
// that case. For example, "" and the default path both give "", while "./c.json" run from /srv
// gives "/srv/c.json".
std::string UnitConfigPath(const std::string& path) {
  const std::string abs = AbsoluteConfigPath(path);
  return abs == config::DefaultPath() ? std::string() : abs;
}

base::Status InstallBinary() {
  char buf[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length `n`.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::SystemError(errno, "readlink /proc/self/exe");
  return InstallBinaryFrom(std::string(buf, static_cast<size_t>(n)), kBinaryPath);
}

// Returns the literal text "SERVER_IP" whenever the socket, connect, getsockname or inet_ntop step
// fails. The summary then shows that text in place of an address.
std::string ServerIP() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return "SERVER_IP";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // The port is stored in network byte order. Together with the address below, it only selects a
  // route.
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &to.sin_addr);
  std::string out = "SERVER_IP";
  // Connecting a UDP socket sends nothing; it only makes the kernel choose the route and
  // the local address.
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // This buffer is sized for the longest IPv6 text form, so it also holds any IPv4 address.
    char text[INET6_ADDRSTRLEN] = {};
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      if (local.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&local);
        if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) != nullptr) out = text;
      } else if (local.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&local);
        if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text) != nullptr) out = text;
      }
    }
  }
  return out;
}

void PrintInstallSummary(const config::Config& cfg, int64_t port, std::ostream& out,
                         const std::string& fingerprint) {
  const std::string ip = ServerIP();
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

// Exits with 0 on help, 2 on a flag error and 1 on a fatal step. A failed binary copy, enable or
// start is only logged, and the summary is still printed with status 0.
int CmdInstall(const std::vector<std::string>& args) {
  FlagSet flags("install");
  int64_t port = 0;
  std::string configPath;
  DefineServeFlags(flags, &port, &configPath);
  bool useTls = false;
  flags.Bool("tls", &useTls, "serve HTTPS with a new self-signed certificate");
  auto parsed = flags.Parse(args, std::cerr);
  if (parsed.outcome != FlagSet::Outcome::kOk) return parsed.ExitStatus();

  // The root check comes after flag parsing, so --help and flag errors still work without root.
  if (::geteuid() != 0) {
    std::cerr << "install must be run as root (try: sudo tarnwick install)\n";
    return 1;
  }
  auto log = NewLogger();

  // The unit always reads the default path, so its directory is made even when --config
  // names a file elsewhere.
  if (auto s = base::MakeDirs(config::kConfigDir, 0755); !s.ok()) {
    log->Error("could not create config directory", {{"error", s.error().message}});
    return 1;
  }
  auto prepared = LoadOrCreate(configPath);
  if (!prepared.ok()) {
    log->Error("could not prepare configuration", {{"error", prepared.error().message}});
    return 1;
  }
  config::Config& cfg = prepared->cfg;
  // A positive port is written into the file, so the service reads it from there. A port of 0
  // keeps the configured one.
  if (port > 0) {
    cfg.ListenPort = port;
    if (auto s = cfg.Save(); !s.ok()) {
      log->Error("could not save configuration", {{"error", s.error().message}});
      return 1;
    }
  }

  if (useTls) {
    if (auto s = EnsureTls(cfg); !s.ok()) {
      log->Error("could not create TLS certificate", {{"error", s.error().message}});
      return 1;
    }
  }

  // A failed copy is only a warning: the unit and summary still follow.
  if (auto s = InstallBinary(); !s.ok()) {
    log->Warn("could not copy binary", {{"path", kBinaryPath}, {"error", s.error().message}});
  }

  if (!systemd::Available()) {
    log->Warn("systemctl not available; skipping service installation");
  } else {
    // The service must read the file whose token the summary shows.
    if (auto s = systemd::WriteUnit(UnitConfigPath(configPath)); !s.ok()) {
      log->Error("could not write systemd unit", {{"error", s.error().message}});
      return 1;
    }
    // A failed daemon-reload ends the install before enable and start are tried.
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
  // This test reads the configuration, so a pair set up by an earlier install also gives a
  // fingerprint even without --tls.
  if (cfg.TlsEnabled()) {
    auto fp = tls::FingerprintFile(cfg.TlsCertFile);
    if (fp.ok()) {
      fingerprint = *fp;
    } else {
      log->Warn("could not read TLS certificate", {{"error", fp.error().message}});
      fingerprint = "(unavailable)";
    }
  }
  // The service runs without this shell's environment: a TARNWICK_PORT set here would
  // name a port nothing listens on. The flag was saved; the file decides.
  PrintInstallSummary(cfg, port > 0 ? port : cfg.ListenPort, std::cout, fingerprint);
  return 0;
}

}  // namespace tarnwick::cmd
