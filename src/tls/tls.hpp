#pragma once

// TLS for the API listener: key pairs loaded into server contexts, certificate fingerprints,
// self-signed certificates and reloading a pair when its files change on disk.

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/logger.hpp"

namespace tarnwick::tls {

/// A server-side TLS context shared by the connections accepted while it is current.
using Context = boost::asio::ssl::context;

/// Builds a server context from a PEM certificate file (a chain is allowed: the leaf first)
/// and a PEM private key file: TLS 1.2 and 1.3 only, key exchange on X25519, P-256 and
/// P-384 only, AEAD suites for 1.2, OpenSSL's defaults for 1.3, no compression, no
/// renegotiation, record buffers released while idle. Each file must be a regular file of
/// at most 1 MiB, opened without blocking. A passphrase-protected key is refused rather
/// than prompted for. Errors: "reading TLS certificate <path>: …", "reading TLS key
/// <path>: …", "TLS key <key> does not match certificate <cert>".
base::Result<std::shared_ptr<Context>> LoadServerContext(const std::string& certFile,
                                                         const std::string& keyFile);

/// Checks the two configuration keys: both empty (plain HTTP) or both set; an error naming
/// the missing one otherwise.
base::Status CheckPairSet(const std::string& certFile, const std::string& keyFile);

/// SHA-256 of the first certificate's DER form in `pem`, as upper-case hex byte pairs
/// joined by colons (what `openssl x509 -fingerprint -sha256` prints after "=").
base::Result<std::string> Fingerprint(std::string_view pem);
/// Fingerprint of the first certificate in the file; errors "reading TLS certificate <path>: …".
base::Result<std::string> FingerprintFile(const std::string& certFile);

/// Names a new certificate is issued for.
struct Subject {
  std::string commonName;
  std::vector<std::string> dnsNames;
  /// Textual IPv4 or IPv6 addresses; texts that are neither are skipped.
  std::vector<std::string> ipAddresses;
};

/// The host's name, "localhost" and the addresses of its interfaces (loopback included,
/// IPv6 link-local left out since they are meaningless without an interface).
Subject HostSubject();

/// A certificate and its private key, both PEM.
struct KeyPair {
  std::string certPem;
  std::string keyPem;
};

/// How long a generated certificate is valid: ten years.
inline constexpr int kSelfSignedDays = 3652;

/// Creates an ECDSA P-256 key and a self-signed certificate for `subject`, valid from
/// `now` for kSelfSignedDays days, with the names and addresses as subject alternative
/// names and a random 127-bit serial number.
base::Result<KeyPair> GenerateSelfSigned(const Subject& subject,
                                         std::chrono::system_clock::time_point now);

/// File names of a pair written by WritePair.
struct PairFiles {
  std::string certFile;
  std::string keyFile;
};

/// Writes `pair` as `dir`/cert.pem (mode 0644) and `dir`/key.pem (mode 0600), each
/// replaced atomically (a reader never sees half a file). `dir` is created with mode 0700,
/// or narrowed to 0700 when it exists; its parent must exist. Refused when `dir` is a
/// symbolic link ("refusing <dir>: it is a symbolic link") or is not owned by the running
/// user ("refusing <dir>: owned by uid N, not by uid M"); the files are written through the
/// opened directory, never by path.
base::Result<PairFiles> WritePair(const std::string& dir, const KeyPair& pair);

/// Holds the context new connections use and swaps in a new one when the certificate or
/// key file changes. Handing out the context never touches the files: the look at them
/// (two stat calls, and a load when one changed) is Check's work, which the owner runs
/// elsewhere when CheckDue says so, at most once per `checkEvery` and one at a time; so
/// nothing runs while nobody connects and no timer is needed. Thread-safe.
class Reloader {
 public:
  using Clock = std::chrono::steady_clock;

  /// `initial` is the context loaded from the two files at start.
  Reloader(std::string certFile, std::string keyFile, std::shared_ptr<Context> initial,
           std::shared_ptr<base::Logger> log, Clock::duration checkEvery = std::chrono::seconds(5));

  /// The current context. Lock-held only for a pointer copy.
  std::shared_ptr<Context> Current();
  /// True when `checkEvery` has passed since the last look and no look is under way; the
  /// caller must then run Check (once). Cheap.
  bool CheckDue(Clock::time_point now);
  /// Looks at the files: when either changed (inode, size, modification or change time),
  /// the pair is loaded again: a pair that loads becomes current (INFO "TLS certificate
  /// reloaded"); one that does not is logged once (WARN "could not reload TLS certificate"
  /// with `error`) and the old context stays until the files change again. Never blocks
  /// on a file (see LoadServerContext). Call after CheckDue returned true.
  void Check();

 private:
  struct Stamp {
    bool ok = false;
    unsigned long long dev = 0, ino = 0, size = 0;
    long long mtimeNs = 0, ctimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp stampOf(const std::string& path);

  const std::string certFile_;
  const std::string keyFile_;
  const std::shared_ptr<base::Logger> log_;
  const Clock::duration checkEvery_;

  std::mutex mu_;
  std::shared_ptr<Context> current_;
  Clock::time_point lastCheck_;
  bool checking_ = false;
  // Only Check touches these, and only one Check runs at a time.
  Stamp certSeen_, keySeen_;  // the files as last looked at (loaded or failed)
};

}  // namespace tarnwick::tls
