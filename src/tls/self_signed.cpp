// Self-signed ECDSA P-256 certificates for hosts without a domain, and writing a pair to disk.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <string>

#include "base/paths.hpp"
#include "base/replace_file.hpp"
#include "base/unique_fd.hpp"
#include "tls/tls.hpp"

namespace tarnwick::tls {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using ConstraintsPtr =
    std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;
using UsagePtr =
    std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>>;

base::Error sslFailure(std::string_view step) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = "generating certificate: " + std::string(step);
  if (code != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    text += ": ";
    text += buf.data();
  }
  return base::Error{text, 0};
}

// One DNS or IP entry of the alternative names; false when `ip` is not an address.
bool addName(GENERAL_NAMES* names, const std::string& value, bool ip) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (gn == nullptr) return false;
  if (ip) {
    std::array<unsigned char, 16> raw{};
    int len = 0;
    if (::inet_pton(AF_INET, value.c_str(), raw.data()) == 1) {
      len = 4;
    } else if (::inet_pton(AF_INET6, value.c_str(), raw.data()) == 1) {
      len = 16;
    }
    ASN1_OCTET_STRING* os = len > 0 ? ASN1_OCTET_STRING_new() : nullptr;
    if (os == nullptr || ASN1_OCTET_STRING_set(os, raw.data(), len) != 1) {
      ASN1_OCTET_STRING_free(os);
      GENERAL_NAME_free(gn);
      return false;
    }
    GENERAL_NAME_set0_value(gn, GEN_IPADD, os);
  } else {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (s == nullptr || ASN1_STRING_set(s, value.data(), static_cast<int>(value.size())) != 1) {
      ASN1_IA5STRING_free(s);
      GENERAL_NAME_free(gn);
      return false;
    }
    GENERAL_NAME_set0_value(gn, GEN_DNS, s);
  }
  if (sk_GENERAL_NAME_push(names, gn) == 0) {
    GENERAL_NAME_free(gn);
    return false;
  }
  return true;
}

// A DNS name in a certificate is plain ASCII letters, digits, '-', '.' and '_'.
bool plainHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

}  // namespace

base::Result<KeyPair> GenerateSelfSigned(const Subject& subject,
                                         std::chrono::system_clock::time_point now) {
  ERR_clear_error();
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return sslFailure("key");

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return sslFailure("certificate");

  // A positive serial of 127 random bits: unique in practice, and within the 20 octets
  // allowed.
  std::array<unsigned char, 16> serial{};
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) return sslFailure("serial");
  serial[0] &= 0x7F;
  BnPtr bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return sslFailure("serial");
  }

  const std::time_t start = std::chrono::system_clock::to_time_t(now);
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), start) == nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(cert.get()), start, kSelfSignedDays, 0) == nullptr) {
    return sslFailure("validity");
  }

  const std::string cn = plainHostName(subject.commonName) ? subject.commonName : "localhost";
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("tarnwick"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return sslFailure("name");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return sslFailure("public key");

  NamesPtr names(GENERAL_NAMES_new());
  if (!names) return sslFailure("alternative names");
  for (const auto& dns : subject.dnsNames) {
    if (plainHostName(dns) && !addName(names.get(), dns, false)) {
      return sslFailure("alternative names");
    }
  }
  for (const auto& ip : subject.ipAddresses) (void)addName(names.get(), ip, true);
  if (sk_GENERAL_NAME_num(names.get()) > 0 &&
      X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) !=
          1) {
    return sslFailure("alternative names");
  }

  // An end-entity certificate for server authentication; it is its own trust anchor for a
  // client that pins it, and may never sign anything else.
  ConstraintsPtr bc(BASIC_CONSTRAINTS_new());
  if (!bc) return sslFailure("constraints");
  bc->ca = 0;
  if (X509_add1_ext_i2d(cert.get(), NID_basic_constraints, bc.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    return sslFailure("constraints");
  }
  UsagePtr eku(sk_ASN1_OBJECT_new_null());
  if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) == 0 ||
      X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return sslFailure("key usage");
  }
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ski = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_key_identifier, "hash");
  if (ski == nullptr || X509_add_ext(cert.get(), ski, -1) != 1) {
    X509_EXTENSION_free(ski);
    return sslFailure("key identifier");
  }
  X509_EXTENSION_free(ski);

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return sslFailure("signing");

  BioPtr certBio(BIO_new(BIO_s_mem()));
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return sslFailure("encoding");
  }
  return KeyPair{bioText(certBio.get()), bioText(keyBio.get())};
}

base::Result<PairFiles> WritePair(const std::string& dir, const KeyPair& pair) {
  // A link planted at `dir` is not followed here and is found by the open.
  if (auto s = base::MakeDir(dir, 0700); !s.ok()) return s.error();
  // The key is written through this descriptor only, so a link or directory swapped in at
  // `dir` later leads nowhere else.
  base::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd) {
    const int err = errno;
    struct stat st {};
    if (err == ELOOP || (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
      return base::Error{"refusing " + dir + ": it is a symbolic link", ELOOP};
    }
    return base::SystemError(err, "open " + dir);
  }
  struct stat st {};
  if (::fstat(dirFd.Get(), &st) != 0) return base::SystemError(errno, "stat " + dir);
  // Someone else's directory could be read or swapped under us: only our own (root's, for
  // root) holds a private key.
  if (st.st_uid != ::geteuid()) {
    return base::Error{"refusing " + dir + ": owned by uid " + std::to_string(st.st_uid) +
                           ", not by uid " + std::to_string(::geteuid()),
                       EPERM};
  }
  // mkdir applies the umask, and an existing directory may be wider.
  if (::fchmod(dirFd.Get(), 0700) != 0) return base::SystemError(errno, "chmod " + dir);
  PairFiles files{dir + "/cert.pem", dir + "/key.pem"};
  // Between the two renames the pair on disk does not match; a running agent's reloader
  // keeps its old pair through that moment and takes the new one once both are in place.
  if (auto s = base::ReplaceFileAt(dirFd.Get(), dir, "key.pem", 0600, pair.keyPem); !s.ok()) {
    return s.error();
  }
  if (auto s = base::ReplaceFileAt(dirFd.Get(), dir, "cert.pem", 0644, pair.certPem); !s.ok()) {
    return s.error();
  }
  return files;
}

}  // namespace tarnwick::tls
