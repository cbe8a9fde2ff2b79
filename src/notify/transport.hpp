#pragma once

// One HTTP POST through libcurl: the easy handle, its options and its outcome.

#include <curl/curl.h>

#include <chrono>
#include <string>

#include "base/error.hpp"
#include "config/config.hpp"
#include "notify/formats.hpp"

namespace tarnwick::notify {

/// Each attempt's limit, connection included.
inline constexpr std::chrono::milliseconds kAttemptTimeout{5000};

/// Initialises libcurl once for the process. Any thread.
void InitCurl();

/// One POST of `req` to its URL: http and https only, no redirects followed, certificates
/// verified against the system store or the channel's ca_file, proxies from the environment
/// (https_proxy, no_proxy), the whole attempt bounded by `timeout`. Not copyable; drive it
/// with curl_multi or Perform. Error texts never hold the token or the URL.
class Transfer {
 public:
  Transfer(const config::NotificationChannel& ch, const Request& req,
           std::chrono::milliseconds timeout);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  /// The easy handle, for a multi handle.
  [[nodiscard]] CURL* Handle() const { return easy_; }
  /// Runs the transfer on this thread.
  base::Status Perform();
  /// The outcome once libcurl reports `code`: ok for a 2xx answer, else "HTTP 500", or
  /// libcurl's description ("Connection refused", "Timeout was reached"...).
  base::Status Outcome(CURLcode code) const;

 private:
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char err_[CURL_ERROR_SIZE] = {};
};

/// Sends `req` to `ch` now and waits for the answer (`tarnwick notify test`).
base::Status Deliver(const config::NotificationChannel& ch, const Request& req,
                     std::chrono::milliseconds timeout = kAttemptTimeout);

}  // namespace tarnwick::notify
