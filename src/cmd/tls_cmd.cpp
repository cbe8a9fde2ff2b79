// `tarnwick tls generate|fingerprint` and the certificate steps install shares with them.
#include <iostream>

#include "base/context.hpp"
#include "base/paths.hpp"
#include "base/runner.hpp"
#include "cmd/commands.hpp"
#include "systemd/service.hpp"
#include "tls/tls.hpp"

namespace tarnwick::cmd {

std::string TlsDirFor(const std::string& configPath) {
  // Absolute, so the paths stored in the configuration mean the same to the service, which
  // starts in "/", as to the command that wrote them.
  const std::string path = AbsoluteConfigPath(configPath);
  return base::JoinPath(base::DirOf(path), "tls");
}

base::Status GenerateTls(config::Config& cfg) {
  auto pair = tls::GenerateSelfSigned(tls::HostSubject(), std::chrono::system_clock::now());
  if (!pair.ok()) return pair.error();
  auto files = tls::WritePair(TlsDirFor(cfg.Path()), *pair);
  if (!files.ok()) return files.error();
  cfg.TlsCertFile = files->certFile;
  cfg.TlsKeyFile = files->keyFile;
  return cfg.Save();
}

base::Status EnsureTls(config::Config& cfg) {
  // An install run again keeps a pair that works, the admin's own certificate included.
  if (cfg.TlsEnabled() && tls::LoadServerContext(cfg.TlsCertFile, cfg.TlsKeyFile).ok()) return {};
  return GenerateTls(cfg);
}

int CmdTls(const std::vector<std::string>& args) {
  WordCommand opened =
      OpenWordCommand("tls", "usage: tarnwick tls <generate|fingerprint> [--config path]\n", args);
  if (!opened.cfg) return opened.exitStatus;
  const std::string& word = opened.word;
  config::Config& cfg = *opened.cfg;

  if (word == "generate") {
    if (auto s = GenerateTls(cfg); !s.ok()) {
      std::cerr << "could not create TLS certificate: " << s.error().message << "\n";
      return 1;
    }
    auto fp = tls::FingerprintFile(cfg.TlsCertFile);
    if (!fp.ok()) {
      std::cerr << "could not read certificate: " << fp.error().message << "\n";
      return 1;
    }
    std::cout << "TLS certificate written to " << cfg.TlsCertFile << "\n"
              << "SHA-256 fingerprint:\n"
              << *fp << "\n";
    if (systemd::Available()) {
      // The agent picks a renewed pair up by itself, but turning HTTPS on takes a restart.
      (void)base::RunChild(base::Context::Background(), "systemctl",
                           {"restart", "--", systemd::kUnitName}, base::ChildOutput::kDiscard);
    }
    return 0;
  }
  if (word == "fingerprint") {
    if (!cfg.TlsEnabled()) {
      std::cerr << "TLS is not configured (set tls_cert_file and tls_key_file, or run: tarnwick "
                   "tls generate)\n";
      return 1;
    }
    auto fp = tls::FingerprintFile(cfg.TlsCertFile);
    if (!fp.ok()) {
      std::cerr << "could not read certificate: " << fp.error().message << "\n";
      return 1;
    }
    std::cout << *fp << "\n";
    return 0;
  }
  std::cerr << "usage: tarnwick tls <generate|fingerprint>\n";
  return 1;
}

}  // namespace tarnwick::cmd
