// Swapping in a renewed certificate and key without a restart.
#include <sys/stat.h>

#include "tls/tls.hpp"

namespace tarnwick::tls {

Reloader::Reloader(std::string certFile, std::string keyFile, std::shared_ptr<Context> initial,
                   std::shared_ptr<base::Logger> log, Clock::duration checkEvery)
    : certFile_(std::move(certFile)),
      keyFile_(std::move(keyFile)),
      log_(std::move(log)),
      checkEvery_(checkEvery),
      current_(std::move(initial)),
      lastCheck_(Clock::now()),
      certSeen_(stampOf(certFile_)),
      keySeen_(stampOf(keyFile_)) {}

Reloader::Stamp Reloader::stampOf(const std::string& path) {
  struct stat st {};
  Stamp s;
  // stat follows symbolic links, so a renewal that repoints a link (as ACME clients do)
  // shows up as a different inode.
  if (::stat(path.c_str(), &st) != 0) return s;
  s.ok = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<unsigned long long>(st.st_size);
  s.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  s.ctimeNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  return s;
}

std::shared_ptr<Context> Reloader::Current() {
  std::lock_guard lock(mu_);
  return current_;
}

bool Reloader::CheckDue(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (checking_ || now - lastCheck_ < checkEvery_) return false;
  checking_ = true;
  lastCheck_ = now;
  return true;
}

void Reloader::Check() {
  struct Done {
    Reloader& r;
    ~Done() {
      std::lock_guard lock(r.mu_);
      r.checking_ = false;
    }
  } done{*this};
  const Stamp cert = stampOf(certFile_);
  const Stamp key = stampOf(keyFile_);
  if (cert == certSeen_ && key == keySeen_) return;
  // Remembered whether or not the load works: a broken pair is reported once, and tried
  // again only when one of the files changes once more.
  certSeen_ = cert;
  keySeen_ = key;
  auto loaded = LoadServerContext(certFile_, keyFile_);
  if (!loaded.ok()) {
    if (log_) log_->Warn("could not reload TLS certificate", {{"error", loaded.error().message}});
    return;
  }
  {
    std::lock_guard lock(mu_);
    current_ = std::move(*loaded);
  }
  if (log_) log_->Info("TLS certificate reloaded", {{"cert", certFile_}});
}

}  // namespace tarnwick::tls
