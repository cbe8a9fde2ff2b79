/*
 * Tests the TLS helpers: certificate fingerprints, the cert/key pair check, loading a server
 * context, generating and writing self-signed pairs, and the periodic reloader. Server contexts
 * are built from generated pairs and handshaken against OpenSSL clients that each test configures,
 * over an in-memory BIO pair, so protocol versions, key-exchange groups and trust are checked
 * without sockets. presented() turns the certificate a context carries back into a fingerprint,
 * which lets the reloader tests see which pair is in use at each moment.
 */
#include "tls/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

using namespace tarnwick;
using tarnwick::testing::ModeOf;
using tarnwick::testing::ReadFile;
using tarnwick::testing::TempDir;
using tarnwick::testing::WriteFile;

namespace {

// TARNWICK_FIXTURES is a compile-time definition naming the fixtures root.
const std::string kFixtureDir = std::string(TARNWICK_FIXTURES) + "/tls";
// What `openssl x509 -noout -fingerprint -sha256 -in tests/fixtures/tls/cert.pem` prints.
constexpr const char* kFixtureFingerprint =
    "70:88:CB:CC:9A:80:15:E2:A4:82:63:0F:68:D0:A7:E5:39:DC:76:DA:7F:1C:D1:C2:E8:0F:8A:43:01:8B:AC:"
    "0D";

// On failure the test is marked failed and an empty KeyPair is returned, so the caller still
// reaches its later assertions.
tls::KeyPair generate(const std::vector<std::string>& dns = {"localhost"},
                      const std::vector<std::string>& ips = {"127.0.0.1"}) {
  auto pair = tls::GenerateSelfSigned({"localhost", dns, ips}, std::chrono::system_clock::now());
  EXPECT_TRUE(pair.ok()) << (pair.ok() ? "" : pair.error().message);
  return pair.ok() ? *pair : tls::KeyPair{};
}

// Deleter for X509Ptr, so a parsed certificate is freed when the pointer leaves scope.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Reads the first PEM certificate from the string; the result is null when none parses.
X509Ptr parseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  // The memory BIO only reads from the string and the parsed X509 does not need it, so it is freed
  // at once.
  BIO_free(bio);
  return X509Ptr(x);
}

// The fingerprint of the certificate a server context presents.
std::string presented(const std::shared_ptr<tls::Context>& ctx) {
  // get0 leaves ownership with the context, so this certificate is not freed here; an empty result
  // makes any fingerprint comparison fail instead of crashing.
  X509* x = SSL_CTX_get0_certificate(ctx->native_handle());
  if (x == nullptr) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  // The pointer refers into the BIO's own buffer, so the PEM is copied into a string before the
  // BIO is freed.
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  auto fp = tls::Fingerprint(pem);
  return fp.ok() ? *fp : "";
}

// A client as an app would be: trusting exactly `trusted`, checking the name or address.
struct Client {
  // The client context is owned by the struct and freed in its destructor.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ~Client() { SSL_CTX_free(ctx); }
  void trust(const std::string& certPem) {
    // Peer verification is on even for an empty PEM, in which case no certificate is added to the
    // trust store.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (certPem.empty()) return;
    auto x = parseCert(certPem);
    // X509_STORE_add_cert takes its own reference, so freeing x at the end of this scope leaves
    // the store's copy in place.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), x.get());
  }
};

struct Outcome {
  bool ok = false;
  // Reason text of the last error queued on the server side when its handshake fails.
  std::string serverError;
  // The client's verification result; it stays X509_V_OK unless verification ran and failed.
  long verify = X509_V_OK;
};

// One handshake between `server` and `client` over an in-memory pipe, no sockets.
Outcome handshake(const std::shared_ptr<tls::Context>& server, Client& client,
                  const std::string& host = "", const std::string& ip = "") {
  SSL* s = SSL_new(server->native_handle());
  SSL* c = SSL_new(client.ctx);
  BIO* sb = nullptr;
  BIO* cb = nullptr;
  // Zero sizes ask for the default buffer size; each SSL reads and writes through one half of the
  // pair and takes ownership of it, so SSL_free releases both BIOs.
  BIO_new_bio_pair(&sb, 0, &cb, 0);
  SSL_set_bio(s, sb, sb);
  SSL_set_bio(c, cb, cb);
  // The roles are set explicitly because the loop drives both sides with SSL_do_handshake rather
  // than SSL_accept or SSL_connect.
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);
  // A host name makes verification also check the certificate's DNS names, an address its IP
  // names; with neither only the chain is checked.
  if (!host.empty()) SSL_set1_host(c, host.c_str());
  if (!ip.empty()) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c), ip.c_str());
  Outcome out;
  bool sDone = false, cDone = false, failed = false;
  // Client and server take turns, each advancing until it waits for the peer's data (WANT_READ);
  // any other error ends the loop, and the cap of 50 rounds stops an exchange where neither side
  // progresses.
  for (int i = 0; i < 50 && !(sDone && cDone) && !failed; ++i) {
    if (!cDone) {
      int r = SSL_do_handshake(c);
      if (r == 1) {
        cDone = true;
      } else if (SSL_get_error(c, r) != SSL_ERROR_WANT_READ) {
        failed = true;
      }
    }
    if (!sDone) {
      int r = SSL_do_handshake(s);
      if (r == 1) {
        sDone = true;
      } else if (SSL_get_error(s, r) != SSL_ERROR_WANT_READ) {
        // Peeking leaves the error queued; its reason string is what the old-protocol case
        // compares with "unsupported protocol".
        unsigned long e = ERR_peek_last_error();
        if (e != 0) out.serverError = ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "";
        failed = true;
      }
    }
  }
  // Clearing the thread's error queue keeps this handshake's errors out of later OpenSSL calls in
  // the same test.
  ERR_clear_error();
  out.verify = SSL_get_verify_result(c);
  // Success needs both ends finished and no failure seen.
  out.ok = sDone && cDone && !failed;
  SSL_free(s);
  SSL_free(c);
  return out;
}

std::shared_ptr<tls::Context> load(const std::string& cert, const std::string& key) {
  auto ctx = tls::LoadServerContext(cert, key);
  EXPECT_TRUE(ctx.ok()) << (ctx.ok() ? "" : ctx.error().message);
  return ctx.ok() ? *ctx : nullptr;
}

// A server context loaded from `pair` written into `dir`; null (and a failure) when either
// step fails.
std::shared_ptr<tls::Context> writeAndLoad(const TempDir& dir, const tls::KeyPair& pair) {
  // WritePair lays the pair out under dir/tls; the context is then loaded from the written files,
  // not from memory.
  auto files = tls::WritePair(dir / "tls", pair);
  EXPECT_TRUE(files.ok()) << (files.ok() ? "" : files.error().message);
  return files.ok() ? load(files->certFile, files->keyFile) : nullptr;
}

}  // namespace

TEST(Fingerprint, MatchesWhatOpensslReportsForTheFixture) {
  auto fp = tls::FingerprintFile(kFixtureDir + "/cert.pem");
  ASSERT_TRUE(fp.ok()) << fp.error().message;
  // The fingerprint is uppercase hex pairs joined by colons, as openssl prints it.
  EXPECT_EQ(*fp, kFixtureFingerprint);
}

TEST(Fingerprint, FailsWithoutACertificate) {
  EXPECT_FALSE(tls::Fingerprint("not a certificate").ok());
  EXPECT_FALSE(tls::Fingerprint(ReadFile(kFixtureDir + "/key.pem")).ok());
  auto missing = tls::FingerprintFile("/nonexistent/cert.pem");
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 is a starts-with test; the rest of the message is the system's error
  // text.
  EXPECT_EQ(missing.error().message.rfind("reading TLS certificate /nonexistent/cert.pem: ", 0), 0U)
      << missing.error().message;
}

// An empty string means unset; both set or both unset passes, and each error names the
// configuration key that is missing.
TEST(CheckPairSet, BothOrNeither) {
  EXPECT_TRUE(tls::CheckPairSet("", "").ok());
  EXPECT_TRUE(tls::CheckPairSet("/c", "/k").ok());
  auto noKey = tls::CheckPairSet("/c", "");
  ASSERT_FALSE(noKey.ok());
  EXPECT_EQ(noKey.error().message, "tls_cert_file is set but tls_key_file is not");
  auto noCert = tls::CheckPairSet("", "/k");
  ASSERT_FALSE(noCert.ok());
  EXPECT_EQ(noCert.error().message, "tls_key_file is set but tls_cert_file is not");
}

TEST(LoadServerContext, AcceptsAMatchingPairAndRefusesEverythingElse) {
  TempDir dir;
  const std::string cert = kFixtureDir + "/cert.pem";
  const std::string key = kFixtureDir + "/key.pem";
  const tls::KeyPair other = generate();
  WriteFile(dir / "other-key.pem", other.keyPem);
  WriteFile(dir / "garbage.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  WriteFile(dir / "empty.pem", "");
  // The same key under a passphrase: must fail, never prompt.
  {
    // The generated key is written again encrypted with AES-128-CBC; the passphrase goes in as the
    // callback argument, so loading it needs that passphrase.
    BIO* in = BIO_new_mem_buf(other.keyPem.data(), static_cast<int>(other.keyPem.size()));
    EVP_PKEY* pk = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    char pass[] = "secret";
    PEM_write_bio_PrivateKey(out, pk, EVP_aes_128_cbc(), nullptr, 0, nullptr, pass);
    char* data = nullptr;
    long len = BIO_get_mem_data(out, &data);
    WriteFile(dir / "locked-key.pem", std::string(data, static_cast<size_t>(len)));
    BIO_free(out);
    BIO_free(in);
    EVP_PKEY_free(pk);
  }

  // The fixture pair itself loads, so each failure below comes from the one file that differs from
  // it.
  EXPECT_TRUE(tls::LoadServerContext(cert, key).ok());

  struct Case {
    const char* name;
    std::string cert, key, wantPrefix;
  };
  // Cases whose prefix ends at ": " leave out the parser's reason text, which is not fixed.
  const std::vector<Case> cases = {
      {"key of another certificate", cert, dir / "other-key.pem",
       "TLS key " + (dir / "other-key.pem") + " does not match certificate " + cert},
      {"missing certificate", dir / "none.pem", key,
       "reading TLS certificate " + (dir / "none.pem") + ": no such file or directory"},
      {"missing key", cert, dir / "none.pem",
       "reading TLS key " + (dir / "none.pem") + ": no such file or directory"},
      {"broken certificate", dir / "garbage.pem", key,
       "reading TLS certificate " + (dir / "garbage.pem") + ": "},
      {"empty certificate", dir / "empty.pem", key,
       "reading TLS certificate " + (dir / "empty.pem") + ": "},
      {"certificate as key", cert, cert, "reading TLS key " + cert + ": "},
      {"key under a passphrase", cert, dir / "locked-key.pem",
       "reading TLS key " + (dir / "locked-key.pem") + ": "},
  };
  for (const auto& c : cases) {
    auto got = tls::LoadServerContext(c.cert, c.key);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message.rfind(c.wantPrefix, 0), 0U)
        << c.name << ": " << got.error().message;
  }
}

// The names given include "bad,name" and "not-an-ip", which the SAN checks below show are left
// out; the written directory, key and certificate get modes 0700, 0600 and 0644.
TEST(GenerateSelfSigned, WritesAPinnableP256CertificateForTheGivenNames) {
  TempDir dir;
  const auto now = std::chrono::system_clock::now();
  auto pair = tls::GenerateSelfSigned(
      {"host1", {"host1", "localhost", "bad,name"}, {"127.0.0.1", "::1", "not-an-ip"}}, now);
  ASSERT_TRUE(pair.ok()) << pair.error().message;
  auto files = tls::WritePair(dir / "tls", *pair);
  ASSERT_TRUE(files.ok()) << files.error().message;
  EXPECT_EQ(files->certFile, dir / "tls/cert.pem");
  EXPECT_EQ(files->keyFile, dir / "tls/key.pem");
  EXPECT_EQ(ModeOf(dir / "tls"), 0700U);
  EXPECT_EQ(ModeOf(files->keyFile), 0600U);
  EXPECT_EQ(ModeOf(files->certFile), 0644U);
  EXPECT_EQ(ReadFile(files->keyFile), pair->keyPem);

  auto cert = parseCert(pair->certPem);
  ASSERT_TRUE(cert);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(pub, "EC"));
  char group[64] = {};
  size_t glen = 0;
  // The curve name is read as a UTF-8 parameter of the EC key; 64 bytes hold any group name.
  EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &glen);
  EXPECT_STREQ(group, "prime256v1");
  // A certificate counts as issued by itself when its issuer matches its subject and its key
  // signed it.
  EXPECT_EQ(X509_check_issued(cert.get(), cert.get()), X509_V_OK) << "self-signed";

  int days = 0, secs = 0;
  // ASN1_TIME_diff splits the validity span into whole days plus seconds; the span must be exactly
  // kSelfSignedDays days and at least ten years.
  ASSERT_EQ(
      ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())),
      1);
  EXPECT_EQ(days, tls::kSelfSignedDays);
  EXPECT_GE(days, 3650);

  std::vector<std::string> dns, ips;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)));
    } else if (gn->type == GEN_IPADD) {
      // IP names are raw address bytes, so the length tells IPv4 (4) from IPv6 (16) without
      // formatting them.
      ips.push_back(std::to_string(ASN1_STRING_length(gn->d.iPAddress)));
    }
  }
  GENERAL_NAMES_free(names);
  EXPECT_EQ(dns, (std::vector<std::string>{"host1", "localhost"}));
  EXPECT_EQ(ips, (std::vector<std::string>{"4", "16"}));  // 127.0.0.1 and ::1

  auto ctx = load(files->certFile, files->keyFile);
  ASSERT_TRUE(ctx);
  // The loaded context presents the generated certificate, compared by fingerprint.
  EXPECT_EQ(presented(ctx), *tls::Fingerprint(pair->certPem));
}

TEST(ServerContext, HandshakesOnlyWithModernClientsThatTrustTheCertificate) {
  TempDir dir;
  const tls::KeyPair pair = generate();
  auto server = writeAndLoad(dir, pair);
  ASSERT_TRUE(server);

  {
    Client pinned;
    pinned.trust(pair.certPem);
    EXPECT_TRUE(handshake(server, pinned, "localhost").ok);
  }
  {
    Client byAddress;
    byAddress.trust(pair.certPem);
    EXPECT_TRUE(handshake(server, byAddress, "", "127.0.0.1").ok);
  }
  {
    Client wrongName;
    wrongName.trust(pair.certPem);
    EXPECT_FALSE(handshake(server, wrongName, "example.org").ok);
  }
  {
    Client stranger;
    // This client trusts an unrelated generated certificate, so verification of the server's
    // fails.
    stranger.trust(generate().certPem);
    auto out = handshake(server, stranger, "localhost");
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.verify, X509_V_OK);
  }
  {
    Client old;  // offers TLS 1.0 and 1.1 only
    // Security level 0 stops the client itself from refusing TLS 1.0 and 1.1, so the refusal
    // observed is the server's.
    SSL_CTX_set_security_level(old.ctx, 0);
    SSL_CTX_set_min_proto_version(old.ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(old.ctx, TLS1_1_VERSION);
    SSL_CTX_set_cipher_list(old.ctx, "ALL:@SECLEVEL=0");
    auto out = handshake(server, old);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.serverError, "unsupported protocol");
  }
  {
    Client rsaKx;  // TLS 1.2 without forward secrecy
    SSL_CTX_set_max_proto_version(rsaKx.ctx, TLS1_2_VERSION);
    // Both suites use RSA key exchange, and no shared suite remains.
    SSL_CTX_set_cipher_list(rsaKx.ctx, "AES128-GCM-SHA256:AES256-SHA");
    EXPECT_FALSE(handshake(server, rsaKx).ok);
  }
  {
    Client tls12;
    SSL_CTX_set_max_proto_version(tls12.ctx, TLS1_2_VERSION);
    // A default TLS 1.2 client still connects, so 1.2 with ephemeral elliptic-curve key exchange
    // is accepted.
    EXPECT_TRUE(handshake(server, tls12).ok);
  }
}

TEST(Reloader, SwitchesToAChangedPairAndKeepsTheOldOneThroughABrokenOne) {
  TempDir dir;
  const tls::KeyPair a = generate();
  const tls::KeyPair b = generate();
  const tls::KeyPair c = generate();
  auto files = tls::WritePair(dir / "tls", a);
  ASSERT_TRUE(files.ok());
  std::vector<std::string> lines;
  // Formatted log lines are collected so the test can count them and match their text.
  auto log =
      std::make_shared<base::Logger>([&lines](std::string_view line) { lines.emplace_back(line); });
  const auto t0 = std::chrono::steady_clock::now();
  tls::Reloader reloader(files->certFile, files->keyFile, load(files->certFile, files->keyFile),
                         log, std::chrono::seconds(5));
  const std::string fpA = *tls::Fingerprint(a.certPem);
  const std::string fpB = *tls::Fingerprint(b.certPem);
  const std::string fpC = *tls::Fingerprint(c.certPem);
  // What a new connection at `t` gets, the look at the files run as the server runs it.
  auto at = [&reloader](std::chrono::steady_clock::time_point t) {
    if (reloader.CheckDue(t)) reloader.Check();
    return presented(reloader.Current());
  };
  // The first look finds the files unchanged: the same pair stays and no line is logged.
  EXPECT_EQ(at(t0 + std::chrono::seconds(6)), fpA);

  ASSERT_TRUE(tls::WritePair(dir / "tls", b).ok());
  // Not looked at again before the interval has passed.
  EXPECT_EQ(at(t0 + std::chrono::seconds(7)), fpA);
  // The look at 7 s came 1 s after the look at 6 s, under the 5 s interval; at 12 s, 6 s have
  // passed, so b is read and one INFO line logged.
  EXPECT_EQ(at(t0 + std::chrono::seconds(12)), fpB);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("level=INFO msg=\"TLS certificate reloaded\""), std::string::npos);

  // A certificate without its key: reported once, the last good pair stays.
  WriteFile(files->certFile, c.certPem, 0644);
  EXPECT_EQ(at(t0 + std::chrono::seconds(20)), fpB);
  // The failure at 30 s repeats that of 20 s and adds no second warning, so the log still has two
  // lines.
  EXPECT_EQ(at(t0 + std::chrono::seconds(30)), fpB);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_NE(lines[1].find("level=WARN msg=\"could not reload TLS certificate\" error=\"TLS key"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find("does not match certificate"), std::string::npos) << lines[1];

  WriteFile(files->keyFile, c.keyPem, 0600);
  // With c's key in place the pair matches, it is loaded and a third line is logged.
  EXPECT_EQ(at(t0 + std::chrono::seconds(40)), fpC);
  EXPECT_EQ(lines.size(), 3U);
}

// CheckDue both tests the clock and claims the look: after it returns true it returns false until
// Check finishes. The next interval counts from the time of the claiming call, so after the claim
// at 6 s the look at 10 s (4 s) is early and 11 s (5 s) is due.
TEST(Reloader, OneLookAtATimeAndNoneBeforeTheInterval) {
  TempDir dir;
  auto files = tls::WritePair(dir / "tls", generate());
  ASSERT_TRUE(files.ok());
  const auto t0 = std::chrono::steady_clock::now();
  tls::Reloader reloader(files->certFile, files->keyFile, load(files->certFile, files->keyFile),
                         nullptr, std::chrono::seconds(5));
  EXPECT_FALSE(reloader.CheckDue(t0 + std::chrono::seconds(1)));
  EXPECT_TRUE(reloader.CheckDue(t0 + std::chrono::seconds(6)));
  // Due again by the clock, but the first look has not finished.
  EXPECT_FALSE(reloader.CheckDue(t0 + std::chrono::seconds(20)));
  reloader.Check();
  // The interval runs from the start of the last look.
  EXPECT_FALSE(reloader.CheckDue(t0 + std::chrono::seconds(10)));
  EXPECT_TRUE(reloader.CheckDue(t0 + std::chrono::seconds(11)));
}

TEST(LoadServerContext, RefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  auto files = tls::WritePair(dir / "tls", generate());
  ASSERT_TRUE(files.ok());
  const std::string fifo = dir / "fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir / "big.pem";
  // (1 << 20) + 1 is 1048577 bytes, one byte over the 1 MiB limit.
  WriteFile(big, std::string((1U << 20) + 1, 'x'), 0600);
  struct Case {
    std::string name, cert, key, error;
  };
  const std::vector<Case> cases = {
      // A blocking open of a FIFO without a writer would never return.
      {"certificate a FIFO", fifo, files->keyFile,
       "reading TLS certificate " + fifo + ": not a regular file"},
      {"key a FIFO", files->certFile, fifo, "reading TLS key " + fifo + ": not a regular file"},
      {"certificate a device", "/dev/zero", files->keyFile,
       "reading TLS certificate /dev/zero: not a regular file"},
      {"key over 1 MiB", files->certFile, big, "reading TLS key " + big + ": larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    auto loaded = tls::LoadServerContext(c.cert, c.key);
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error().message, c.error) << c.name;
  }
  // The refusals leave nothing behind: the written pair still loads.
  EXPECT_TRUE(tls::LoadServerContext(files->certFile, files->keyFile).ok());
}

TEST(ServerContext, KeyExchangeOnlyOnEllipticCurves) {
  TempDir dir;
  const tls::KeyPair pair = generate();
  auto server = writeAndLoad(dir, pair);
  ASSERT_TRUE(server);
  struct Case {
    std::string name;
    int version;
    std::string groups;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"1.3 finite-field groups only", TLS1_3_VERSION, "ffdhe2048:ffdhe8192", false},
      {"1.2 finite-field groups only", TLS1_2_VERSION, "ffdhe2048:ffdhe8192", false},
      {"1.3 X25519", TLS1_3_VERSION, "X25519", true},
      {"1.3 P-256", TLS1_3_VERSION, "P-256", true},
      {"1.3 P-384", TLS1_3_VERSION, "P-384", true},
      // In 1.2 the groups also name the curves the client can verify: the certificate's
      // P-256 must be among them.
      {"1.2 X25519", TLS1_2_VERSION, "X25519:P-256", true},
      {"1.2 P-256", TLS1_2_VERSION, "P-256", true},
      {"1.3 P-521 only", TLS1_3_VERSION, "P-521", false},
      // A key share for a finite-field group first is answered with a retry for a curve.
      {"1.3 ffdhe8192 before X25519", TLS1_3_VERSION, "ffdhe8192:X25519", true},
  };
  for (const auto& c : cases) {
    Client client;
    client.trust(pair.certPem);
    SSL_CTX_set_min_proto_version(client.ctx, c.version);
    SSL_CTX_set_max_proto_version(client.ctx, c.version);
    // The call returns 1 only if every group name is known, so a case never runs with a different
    // list than it names.
    ASSERT_EQ(SSL_CTX_set1_groups_list(client.ctx, c.groups.c_str()), 1) << c.name;
    EXPECT_EQ(handshake(server, client).ok, c.ok) << c.name;
  }
}

TEST(WritePair, RefusesALinkedOrForeignDirectoryAndLeavesItsTargetAlone) {
  TempDir dir;
  const tls::KeyPair pair = generate();
  const std::string elsewhere = dir / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  WriteFile(elsewhere + "/cert.pem", "theirs", 0644);
  const std::string link = dir / "tls";
  ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);

  // The directory is a symbolic link: it is refused, and the target keeps its mode and file and
  // gets no key.
  auto written = tls::WritePair(link, pair);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message, "refusing " + link + ": it is a symbolic link");
  EXPECT_EQ(ModeOf(elsewhere), 0755U);
  EXPECT_EQ(ReadFile(elsewhere + "/cert.pem"), "theirs");
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/key.pem"));

  // Giving a directory to another owner needs root, so this part runs only as root.
  if (::geteuid() == 0) {
    const std::string foreign = dir / "foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0755), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
    auto refused = tls::WritePair(foreign, pair);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "refusing " + foreign + ": owned by uid 4242, not by uid 0");
    EXPECT_EQ(ModeOf(foreign), 0755U);
    EXPECT_FALSE(std::filesystem::exists(foreign + "/key.pem"));
  }
}

TEST(WritePair, ReplacesALinkInsideTheDirectoryInsteadOfFollowingIt) {
  TempDir dir;
  const tls::KeyPair pair = generate();
  const std::string tlsDir = dir / "tls";
  ASSERT_EQ(::mkdir(tlsDir.c_str(), 0700), 0);
  const std::string victim = dir / "victim";
  WriteFile(victim, "untouched", 0644);
  // key.pem exists as a link to a file outside the directory.
  ASSERT_EQ(::symlink(victim.c_str(), (tlsDir + "/key.pem").c_str()), 0);
  auto files = tls::WritePair(tlsDir, pair);
  ASSERT_TRUE(files.ok()) << files.error().message;
  // The link is replaced, not followed: the victim keeps content and mode, and the new key.pem has
  // its own 0600 mode.
  EXPECT_EQ(ReadFile(victim), "untouched");
  EXPECT_EQ(ModeOf(victim), 0644U);
  EXPECT_EQ(ReadFile(files->keyFile), pair.keyPem);
  EXPECT_EQ(ModeOf(files->keyFile), 0600U);
}
