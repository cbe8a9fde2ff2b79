// Request routing: target parsing, path cleaning, redirects, the method guard and counters.
#include "api/router.hpp"

#include <ctime>

#include "api/encoding.hpp"
#include "api/page.hpp"
#include "api/views.hpp"

namespace tarnwick::api {

namespace {

// Gives the value of one hex digit in either case, or -1 so that ParseTarget can reject an escape
// holding any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a path may hold unescaped in a Location header: the unreserved set plus the
// sub-delimiters that keep their meaning in a path.
bool pathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Every byte outside pathSafe becomes '%' and two uppercase hex digits, high nibble first: a
// decoded space (0x20) becomes "%20" and a decoded '%' becomes "%25". '?' and '#' are escaped too,
// so a cleaned path cannot start a query or fragment in the Location.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (pathSafe(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Escapes the characters that could end the double-quoted href or start markup, so a Location
// holding them cannot break out of the redirect body.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The class index is status / 100 - 1: 404 gives class 4 and counts[3], 503 gives counts[4].
// Statuses below 100 or from 600 up are not counted. Relaxed order is enough because the counters
// guard no other data.
void countAnswer(std::array<std::atomic<uint64_t>, 5>& counts, unsigned status) {
  const unsigned cls = status / 100;
  if (cls >= 1 && cls <= 5) counts[cls - 1].fetch_add(1, std::memory_order_relaxed);
}

Response notFound(unsigned version) {
  Response res{http::status::not_found, version};
  res.set(http::field::content_type, kPlainTextType);
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = "404 page not found\n";
  return res;
}

// The Location is the escaped cleaned path plus the raw query, which is appended unchanged. GET
// and HEAD both get the HTML Content-Type, but only GET gets the body.
Response movedPermanently(const Request& req, std::string_view cleaned, std::string_view query) {
  std::string location = escapePath(cleaned);
  if (!query.empty()) {
    location.push_back('?');
    location.append(query);
  }
  Response res{http::status::moved_permanently, req.version()};
  res.set(http::field::location, location);
  std::string_view method = req.method_string();
  if (method == "GET" || method == "HEAD") {
    res.set(http::field::content_type, "text/html; charset=utf-8");
  }
  if (method == "GET") {
    res.body() = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  return res;
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view target) {
  std::string_view raw = target;
  if (raw.empty()) return std::nullopt;
  if (raw.front() != '/') {
    // Absolute form ("http://host/path"): the path starts at the first slash after the
    // authority.
    size_t scheme = raw.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    size_t slash = raw.find_first_of("/?", scheme + 3);
    raw = slash == std::string_view::npos ? std::string_view{} : raw.substr(slash);
  }
  Target t;
  size_t q = raw.find('?');
  if (q != std::string_view::npos) {
    t.rawQuery = std::string(raw.substr(q + 1));
    raw = raw.substr(0, q);
  }
  t.path.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      t.path.push_back(raw[i]);
      continue;
    }
    // A '%' needs two characters after it: "/a%4" is rejected, while "/a%41" ends exactly at the
    // last index and decodes to "/aA".
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hexValue(raw[i + 1]);
    int lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // A decoded "%2F" becomes a real '/', so it takes part in cleaning and route matching like a
    // typed slash.
    t.path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return t;
}

// The loop runs to i == size so the segment after the last slash is visited. Empty and "."
// segments are dropped, and ".." at the root is ignored. For example, "/a/./b/../c/" keeps a and c
// and gives "/a/c/", while "/.." gives "/".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = end + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

// The lambdas capture this, which stays valid because Router can be neither copied nor assigned.
// The setters are read at each call, so values set after construction take effect.
Router::Router(std::shared_ptr<collector::Collector> col, std::shared_ptr<const config::Config> cfg,
               std::shared_ptr<base::Logger> log)
    : col_(std::move(col)), cfg_(std::move(cfg)), log_(std::move(log)) {
  ServerFigures server;
  server.Requests = [this] { return RequestCounts(); };
  server.OpenConnections = [this] { return openConnections_ ? openConnections_() : 0; };
  server.Notifications = [this] {
    return notificationCounts_ ? notificationCounts_() : std::vector<ChannelFigures>{};
  };
  for (auto& route : ApiRoutes(col_, std::move(server))) {
    Register(std::move(route.Path), std::move(route.Serve), route.RequiresToken,
             route.RequiresAppToken);
  }
  // The page holds no data: it asks for the tokens and reads the routes above with them.
  Register(
      "/", [](Writer& w, const Request& req) { ServePageFile(w, req, ui::Page()); }, false);
  // The family is registered last, so find tries every exact route first. The predicate only
  // accepts files ui::Find knows, so an unknown "/ui/x" falls through to 404.
  RegisterFamily(
      "/ui/",
      [](std::string_view path) { return path.starts_with("/ui/") && ui::Find(path) != nullptr; },
      [](Writer& w, const Request& req) {
        // The router matched this path, so the target parses and names a file.
        ServePageFile(w, req, *ui::Find(ParseTarget(req.target())->path));
      });
}

// A family never asks for a token, whatever its handler serves.
void Router::RegisterFamily(std::string label, std::function<bool(std::string_view)> matches,
                            Handler handler) {
  Route r;
  r.path = std::move(label);
  r.handler = std::move(handler);
  r.requiresToken = false;
  r.matches = std::move(matches);
  routes_.push_back(std::move(r));
}

void Router::Register(std::string path, Handler handler, bool requiresToken,
                      bool requiresAppToken) {
  Route r;
  r.path = std::move(path);
  r.handler = std::move(handler);
  r.requiresToken = requiresToken;
  r.requiresAppToken = requiresAppToken;
  routes_.push_back(std::move(r));
}

void Router::SetOpenConnections(std::function<uint64_t()> count) {
  openConnections_ = std::move(count);
}

void Router::SetNotificationCounts(std::function<std::vector<ChannelFigures>()> counts) {
  notificationCounts_ = std::move(counts);
}

void Router::CountRefused(http::status status) const {
  countAnswer(unrouted_, static_cast<unsigned>(status));
}

// Each counter is loaded separately, so the classes of one route are not a single consistent
// snapshot under concurrent answers.
std::vector<RouteRequests> Router::RequestCounts() const {
  auto take = [](std::string name, const ClassCounts& counts) {
    RouteRequests out;
    out.Route = std::move(name);
    for (size_t i = 0; i < counts.size(); ++i) {
      out.ByClass[i] = counts[i].load(std::memory_order_relaxed);
    }
    return out;
  };
  std::vector<RouteRequests> out;
  out.reserve(routes_.size() + 1);
  for (const auto& r : routes_) out.push_back(take(r.path, *r.answered));
  out.push_back(take("other", unrouted_));
  return out;
}

std::vector<std::string> Router::Paths() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back(r.path);
  return out;
}

// The first route in registration order that matches wins: a family is tested by its predicate,
// and any other route by exact string equality.
const Router::Route* Router::find(std::string_view path) const {
  for (const auto& r : routes_) {
    if (r.matches ? r.matches(path) : r.path == path) return &r;
  }
  return nullptr;
}

// keep_alive is read before the request is answered, and FinishResponse uses it for the Connection
// header.
Response Router::Handle(const Request& req) const {
  const bool keepAlive = req.keep_alive();
  auto target = ParseTarget(req.target());
  if (!target) {
    countAnswer(unrouted_, 400);
    return PlainErrorResponse(http::status::bad_request, req.version());
  }

  Response res;
  std::string cleaned = CleanPath(target->path);
  // A route is looked up only for an already clean path. As a result, redirects and 404s are
  // counted under "other", while a refused method counts under its route.
  const Route* route = cleaned == target->path ? find(target->path) : nullptr;
  // Any method, not only GET, is redirected from an unclean path.
  if (cleaned != target->path) {
    res = movedPermanently(req, cleaned, target->rawQuery);
  } else if (route == nullptr) {
    res = notFound(req.version());
  } else if (req.method_string() != "GET") {
    // Answered before the chain: no token check and none of the common headers.
    Writer w;
    w.res.version(req.version());
    WriteError(w, http::status::method_not_allowed, "method_not_allowed", "Method not allowed");
    res = std::move(w.res);
  } else {
    Writer w;
    w.res.version(req.version());
    // The token is read from the configuration for every request; nothing caches it.
    Chain(route->handler, *log_, route->requiresToken, cfg_->Token, route->requiresAppToken)(w,
                                                                                             req);
    res = std::move(w.res);
  }
  // FinishResponse runs for every branch, so redirects, 404s and 405s also get the server headers.
  FinishResponse(res, keepAlive);
  countAnswer(route != nullptr ? *route->answered : unrouted_, res.result_int());
  return res;
}

}  // namespace tarnwick::api
