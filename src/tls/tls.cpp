// Server contexts from PEM files, pair checks, fingerprints and the host's names.
#include "tls/tls.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <climits>

#include "base/host_fs.hpp"

namespace tarnwick::tls {

namespace ssl = boost::asio::ssl;

namespace {

// ECDHE for forward secrecy and AEAD ciphers only, in the server's order with
// ChaCha20-Poly1305 first: a connection keeps its cipher state for both directions while it
// waits, and ChaCha20's takes about 430 bytes less than AES-GCM's (13.8 against 14.2 KB of
// OpenSSL state per connection). Answers are a few KiB, where the two cost the same CPU.
constexpr const char* kTls12Ciphers = "ECDHE+CHACHA20:ECDHE+AESGCM";
constexpr const char* kTls13Suites =
    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
// Key exchange on elliptic curves only, for both versions. OpenSSL 3 would also let a TLS
// 1.3 client pick a finite-field group (ffdhe2048 to ffdhe8192), where a key share that
// costs the client nothing costs the server up to a tenth of a second of CPU.
constexpr const char* kGroups = "X25519:P-256:P-384";
// A certificate chain or key is a few KiB; anything far larger is not one.
constexpr std::size_t kMaxPemBytes = std::size_t{1} << 20;

// The text of OpenSSL's most recent error, or `fallback` when its queue is empty.
std::string opensslError(std::string_view fallback) {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return std::string(fallback);
  std::array<char, 256> buf{};
  ERR_error_string_n(last, buf.data(), buf.size());
  // "error:0480006C:PEM routines::no start line" → "no start line"
  std::string_view text(buf.data());
  if (auto colon = text.rfind(':'); colon != std::string_view::npos && colon + 1 < text.size()) {
    text.remove_prefix(colon + 1);
  }
  return std::string(text);
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
int noPassphrase(char*, int, int, void*) { return 0; }
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

base::Status CheckPairSet(const std::string& certFile, const std::string& keyFile) {
  if (certFile.empty() && !keyFile.empty()) {
    return base::Error{"tls_key_file is set but tls_cert_file is not", EINVAL};
  }
  if (!certFile.empty() && keyFile.empty()) {
    return base::Error{"tls_cert_file is set but tls_key_file is not", EINVAL};
  }
  return {};
}

base::Result<std::shared_ptr<Context>> LoadServerContext(const std::string& certFile,
                                                         const std::string& keyFile) {
  const std::string certWhere = "reading TLS certificate " + certFile;
  const std::string keyWhere = "reading TLS key " + keyFile;
  // Never a blocking open or an unbounded read: a FIFO or /dev/zero in place of a file
  // must not hang the start or a reload.
  auto certPem = base::ReadRegularFile(certFile, kMaxPemBytes);
  if (!certPem.ok()) return certPem.error().wrap(certWhere);
  auto keyPem = base::ReadRegularFile(keyFile, kMaxPemBytes);
  if (!keyPem.ok()) return keyPem.error().wrap(keyWhere);

  auto ctx = std::make_shared<Context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(native, kTls13Suites) != 1 ||
      SSL_CTX_set1_groups_list(native, kGroups) != 1) {
    return base::Error{"setting up TLS: " + opensslError("bad protocol settings"), 0};
  }
  SSL_CTX_set_options(
      native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // A kept-alive connection waits far longer than it transfers: its read and write record
  // buffers (about 34 KiB together) go back while nothing is in flight.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  // Resumption rests on stateless tickets alone: a server-side cache would keep every
  // session of every client in memory (up to 20480 by default) and sweep it on handshakes.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  boost::system::error_code ec;
  ctx->use_certificate_chain(boost::asio::buffer(*certPem), ec);
  if (ec) {
    ERR_clear_error();
    return base::Error{certWhere + ": " + ec.message(), 0};
  }
  // Without a callback a key under a passphrase would make OpenSSL prompt on the terminal;
  // an agent has no one to answer, so such a key simply fails to load.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(
      keyPem->data(), static_cast<int>(std::min<std::size_t>(keyPem->size(), INT_MAX))));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!key) return base::Error{keyWhere + ": " + opensslError("no private key found"), 0};
  if (X509_check_private_key(SSL_CTX_get0_certificate(native), key.get()) != 1) {
    ERR_clear_error();
    return base::Error{"TLS key " + keyFile + " does not match certificate " + certFile, 0};
  }
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1) {
    return base::Error{keyWhere + ": " + opensslError("unusable key"), 0};
  }
  return ctx;
}

base::Result<std::string> Fingerprint(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX))
    return base::Error{"certificate too large", 0};
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return base::Error{"out of memory", ENOMEM};
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return base::Error{opensslError("no certificate found"), 0};
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (X509_digest(cert.get(), EVP_sha256(), md.data(), &len) != 1) {
    return base::Error{opensslError("digest failed"), 0};
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 3);
  for (unsigned int i = 0; i < len; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

base::Result<std::string> FingerprintFile(const std::string& certFile) {
  const std::string where = "reading TLS certificate " + certFile;
  auto pem = base::ReadRegularFile(certFile, kMaxPemBytes);
  if (!pem.ok()) return pem.error().wrap(where);
  auto fp = Fingerprint(*pem);
  if (!fp.ok()) return fp.error().wrap(where);
  return fp;
}

Subject HostSubject() {
  Subject s;
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) == 0 && name[0] != '\0') {
    s.commonName = name.data();
    s.dnsNames.push_back(name.data());
  }
  if (std::find(s.dnsNames.begin(), s.dnsNames.end(), "localhost") == s.dnsNames.end()) {
    s.dnsNames.emplace_back("localhost");
  }
  if (s.commonName.empty()) s.commonName = "localhost";

  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
      std::array<char, INET6_ADDRSTRLEN> text{};
      if (i->ifa_addr->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (::inet_ntop(AF_INET, &a->sin_addr, text.data(), text.size()) == nullptr) continue;
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
        if (::inet_ntop(AF_INET6, &a->sin6_addr, text.data(), text.size()) == nullptr) continue;
      } else {
        continue;
      }
      std::string t = text.data();
      if (std::find(s.ipAddresses.begin(), s.ipAddresses.end(), t) == s.ipAddresses.end()) {
        s.ipAddresses.push_back(std::move(t));
      }
    }
    ::freeifaddrs(list);
  }
  return s;
}

}  // namespace tarnwick::tls
