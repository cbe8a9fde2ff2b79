// Channel checks at start and URL redaction for log lines.
#include "notify/channel.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <set>

namespace tarnwick::notify {

namespace {

// Exactly these four names are accepted, and they are compared case-sensitively.
bool knownType(std::string_view t) {
  return t == "ntfy" || t == "gotify" || t == "webhook" || t == "alertmanager";
}

// Parses `url` with libcurl's own parser, so what passes here is what the transfer uses.
std::optional<std::string> urlFault(const std::string& url) {
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return "url holds a blank or control character";
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h) return "url cannot be parsed: out of memory";
  // With flags 0 the text must parse as a full URL on its own, because there is no base URL to
  // resolve it against.
  if (curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return "url is not an absolute http or https URL";
  }
  char* scheme = nullptr;
  if (curl_url_get(h.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return "url has no scheme";
  }
  const std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") return "url scheme must be http or https";
  char* host = nullptr;
  if (curl_url_get(h.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return "url has no host";
  // An empty host string counts the same as a missing one.
  const bool empty = host == nullptr || *host == '\0';
  curl_free(host);
  if (empty) return "url has no host";
  return std::nullopt;
}

}  // namespace

base::Status ValidateChannels(const std::vector<config::NotificationChannel>& channels) {
  std::set<std::string> names;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const auto& ch = channels[i];
    // The index is kept in the prefix, so a fault still points at the right entry when the name is
    // empty: "notifications[2] (): name is empty".
    const std::string where = "notifications[" + std::to_string(i) + "] (" + ch.Name + ")";
    auto fail = [&](const std::string& what) { return base::Error{where + ": " + what, 0}; };
    if (ch.Name.empty()) return fail("name is empty");
    // std::set::insert reports false on a repeat; disabled channels take part too, so two channels
    // with one name fail even if only one is enabled.
    if (!names.insert(ch.Name).second) return fail("name is used twice");
    if (!knownType(ch.Type)) {
      return fail("unknown type \"" + ch.Type +
                  "\" (use \"ntfy\", \"gotify\", \"webhook\" or \"alertmanager\")");
    }
    if (ch.Url.empty()) return fail("url is empty");
    // The fault text carries only the redacted URL, so a token in the path or userinfo never
    // reaches the error.
    if (auto fault = urlFault(ch.Url)) return fail(*fault + ": " + RedactUrl(ch.Url));
    // An empty min_level passes here, and EnabledChannels later turns it into "warning".
    if (!ch.MinLevel.empty() && ch.MinLevel != "warning" && ch.MinLevel != "critical") {
      return fail("min_level must be \"warning\" or \"critical\"");
    }
  }
  return {};
}

std::vector<config::NotificationChannel> EnabledChannels(const config::Config& cfg) {
  std::vector<config::NotificationChannel> out;
  // When no notifications list is configured at all, there are no channels.
  if (!cfg.Notifications) return out;
  for (const auto& ch : *cfg.Notifications) {
    if (!ch.Enabled) continue;
    out.push_back(ch);
    // The default is set on the copy, so the config itself keeps the empty value.
    if (out.back().MinLevel.empty()) out.back().MinLevel = "warning";
  }
  return out;
}

std::string RedactUrl(std::string_view url) {
  // scheme "://" [userinfo "@"] host [":" port] [path] ["?" query] ["#" fragment]
  std::string out;
  std::string_view rest = url;
  // Without "://" nothing is kept as a scheme, and the whole input is read from its start as the
  // authority.
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    out = std::string(rest.substr(0, p + 3));
    rest.remove_prefix(p + 3);
  }
  // The authority ends at the first '/', '?' or '#', or at the end of the input.
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  const bool more = end != std::string_view::npos && end + 1 < rest.size();
  // The last '@' inside the authority ends the userinfo, so an '@' inside a password is dropped
  // with the rest of it.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out += "…@";
    authority.remove_prefix(at + 1);
  }
  out += std::string(authority);
  if (more) out += "/…";
  return out;
}

Origin OriginOf(const config::Config& cfg) {
  char host[256] = {};
  // Passing size - 1 into the zeroed buffer leaves a final NUL even if the name is cut short; on
  // failure the host name is empty.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return {cfg.ServerName, host};
}

bool LevelReaches(std::string_view level, std::string_view minLevel) {
  // Only a min_level of "critical" filters anything; every other min_level, including an empty
  // one, lets each level through.
  return minLevel != "critical" || level == "critical";
}

}  // namespace tarnwick::notify
