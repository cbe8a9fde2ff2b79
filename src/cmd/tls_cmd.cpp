// `tarnwick tls generate|fingerprint` and the certificate steps install shares with them.
#include <iostream>

#include "base/context.hpp"
#include "base/runner.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "systemd/service.hpp"
#include "tls/tls.hpp"

namespace tarnwick::cmd {

std::string tlsDirFor(const std::string& configPath) {
  const std::string path = configPath.empty() ? config::DefaultPath() : configPath;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "tls";
  return path.substr(0, slash) + "/tls";
}

base::Status generateTls(config::Config& cfg) {
  auto pair = tls::GenerateSelfSigned(tls::HostSubject(), std::chrono::system_clock::now());
  if (!pair.ok()) return pair.error();
  auto files = tls::WritePair(tlsDirFor(cfg.Path()), *pair);
  if (!files.ok()) return files.error();
  cfg.TlsCertFile = files->certFile;
  cfg.TlsKeyFile = files->keyFile;
  return cfg.Save();
}

base::Status ensureTls(config::Config& cfg) {
  // An install run again keeps a pair that works, the admin's own certificate included.
  if (cfg.TlsEnabled() && tls::LoadServerContext(cfg.TlsCertFile, cfg.TlsKeyFile).ok()) return {};
  return generateTls(cfg);
}

int cmdTls(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << "usage: tarnwick tls <generate|fingerprint> [--config path]\n";
    return 1;
  }
  const std::string& word = args[0];
  FlagSet flags("tls");
  std::string configPath;
  flags.String("config", &configPath, config::DefaultPath(), "config file path");
  auto parsed = flags.Parse(std::vector<std::string>(args.begin() + 1, args.end()), std::cerr);
  if (parsed.outcome != FlagSet::Outcome::kOk) return parsed.ExitStatus();

  auto loaded = config::Load(configPath);
  if (!loaded.ok()) {
    if (loaded.error().notFound()) {
      std::cerr << "config not found at " << configPath << "; run install first\n";
    } else {
      std::cerr << "could not load config: " << loaded.error().message << "\n";
    }
    return 1;
  }
  config::Config& cfg = *loaded;

  if (word == "generate") {
    if (auto s = generateTls(cfg); !s.ok()) {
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
                           {"restart", systemd::kUnitName}, base::ChildOutput::kDiscard);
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
