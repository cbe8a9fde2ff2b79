// libcurl easy handles for the notification POSTs.
#include "notify/transport.hpp"

#include <mutex>

#include "base/version.hpp"

namespace tarnwick::notify {

namespace {

// Answers are not read, only counted against a small bound.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

void InitCurl() {
  static std::once_flag once;
  // call_once runs the global initialisation once per process, whichever thread arrives first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Transfer::Transfer(const config::NotificationChannel& ch, const Request& req,
                   std::chrono::milliseconds timeout) {
  // Called again here so that Deliver works even when no Notifier exists.
  InitCurl();
  easy_ = curl_easy_init();
  // Creation failed: the handle stays null, and Perform and Outcome both report "cannot start a
  // transfer".
  if (easy_ == nullptr) return;
  for (const auto& [name, value] : req.Headers) {
    const std::string line = name + ": " + value;
    // curl_slist_append returns the list head, which must be stored back.
    headers_ = curl_slist_append(headers_, line.c_str());
  }
  // libcurl adds "Expect: 100-continue" to larger bodies; receivers answer at once.
  headers_ = curl_slist_append(headers_, "Expect:");
  // Built once on first use and kept for the process, so the pointer passed to libcurl stays
  // valid.
  static const std::string agent = "tarnwick/" + std::string(base::Version());
  curl_easy_setopt(easy_, CURLOPT_URL, req.Url.c_str());
  curl_easy_setopt(easy_, CURLOPT_POST, 1L);
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  // The body is copied into the handle, so `req` need not outlive the Transfer; the size set just
  // above bounds the copy.
  curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, req.Body.c_str());
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  // Stops libcurl from using signals for timeouts; it runs on the worker thread.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ch.CaFile.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, ch.CaFile.c_str());
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, discard);
  // The buffer is a member, so it lives as long as the handle that writes into it.
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, err_);
}

Transfer::~Transfer() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  // The header list is freed after the handle that points at it.
  curl_slist_free_all(headers_);
}

base::Status Transfer::Perform() {
  if (easy_ == nullptr) return base::Error{"cannot start a transfer", 0};
  return Outcome(curl_easy_perform(easy_));
}

base::Status Transfer::Outcome(CURLcode code) const {
  if (easy_ == nullptr) return base::Error{"cannot start a transfer", 0};
  if (code != CURLE_OK) {
    // The error buffer names host and port at most; the URL's path and query, where
    // secrets live, are not part of libcurl's messages.
    std::string text = err_[0] != '\0' ? err_ : curl_easy_strerror(code);
    return base::Error{text, 0};
  }
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  // Any answer outside 2xx fails, including status 0 when no response code was received.
  if (status < 200 || status > 299) return base::Error{"HTTP " + std::to_string(status), 0};
  return {};
}

base::Status Deliver(const config::NotificationChannel& ch, const Request& req,
                     std::chrono::milliseconds timeout) {
  // A one-shot blocking transfer, destroyed when Deliver returns.
  Transfer t(ch, req, timeout);
  return t.Perform();
}

}  // namespace tarnwick::notify
