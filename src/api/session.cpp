#include "api/session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace tarnwick::api {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// A connection that has not yet sent its first request is left alone this long at
// shutdown: it may be a client whose request is on its way.
constexpr auto kNewConnectionGrace = std::chrono::seconds(5);
// Longest wait for a client to finish sending after its connection was answered and shut.
constexpr auto kLinger = std::chrono::milliseconds(500);

}  // namespace

void Connections::Add(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  live_.emplace(s.get(), s);
}

void Connections::Remove(const Session* s) {
  {
    std::lock_guard lock(mu_);
    live_.erase(s);
  }
  cv_.notify_all();
}

bool Connections::ShuttingDown() const {
  std::lock_guard lock(mu_);
  return shuttingDown_;
}

void Connections::BeginShutdown() {
  std::lock_guard lock(mu_);
  shuttingDown_ = true;
}

void Connections::CloseIdle(bool force) {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    for (auto& [ptr, weak] : live_) {
      if (auto s = weak.lock()) sessions.push_back(std::move(s));
    }
  }
  for (auto& s : sessions) s->CloseIfIdle(force);
}

bool Connections::WaitEmpty(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, until, [this] { return live_.empty(); });
}

Session::Session(asio::ip::tcp::socket&& socket, const Router& router, Connections& conns,
                 const Limits& limits)
    : stream_(std::move(socket)),
      router_(router),
      conns_(conns),
      limits_(limits),
      accepted_(Clock::now()) {}

Session::~Session() { conns_.Remove(this); }

void Session::Start() {
  conns_.Add(shared_from_this());
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->waitForRequest(); });
}

void Session::CloseIfIdle(bool force) {
  asio::post(stream_.get_executor(), [self = shared_from_this(), force] {
    if (self->closed_) return;
    bool closeNow = force;
    if (self->idle_) {
      closeNow = closeNow || !self->first_ || Clock::now() - self->accepted_ >= kNewConnectionGrace;
    }
    if (closeNow) self->close();
  });
}

void Session::waitForRequest() {
  idle_ = true;
  if (conns_.ShuttingDown() && !first_) return close();
  if (buffer_.size() > 0) return readRequest();  // a pipelined request is already here
  // The header time limit of a new connection runs from the accept; a kept-alive one
  // waits up to the idle limit for the next request to begin.
  if (first_) {
    stream_.expires_at(accepted_ + limits_.readHeader);
  } else {
    stream_.expires_after(limits_.idle);
  }
  stream_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->onFirstBytes(ec, n);
                          });
}

void Session::onFirstBytes(beast::error_code ec, std::size_t n) {
  if (ec) return close();  // closed, timed out, or shut down while idle
  buffer_.commit(n);
  readRequest();
}

void Session::readRequest() {
  idle_ = false;
  requestStart_ = first_ ? accepted_ : Clock::now();
  parser_.emplace();
  parser_->header_limit(limits_.headerBytes);
  stream_.expires_at(requestStart_ + limits_.readHeader);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

void Session::onHeader(beast::error_code ec) {
  if (ec) return onReadError(ec);
  headersDone_ = Clock::now();
  if (parser_->is_done()) return onBody({});
  stream_.expires_at(requestStart_ + limits_.read);
  http::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code e, std::size_t) { self->onBody(e); });
}

void Session::onBody(beast::error_code ec) {
  if (ec) return onReadError(ec);
  Request req = parser_->release();
  parser_.reset();
  Response res;
  try {
    res = router_.Handle(req);
  } catch (const std::exception&) {
    // Only allocation can fail outside the handlers' own recovery.
    return close();
  }
  if (conns_.ShuttingDown()) res.keep_alive(false);
  respond(std::move(res), req.method() == http::verb::head);
}

void Session::onReadError(beast::error_code ec) {
  if (ec == http::error::header_limit) {
    headersDone_ = Clock::now();
    return respond(PlainErrorResponse(http::status::request_header_fields_too_large, 11), false);
  }
  if (ec == http::error::body_limit) {
    return respond(PlainErrorResponse(http::status::payload_too_large, 11), false);
  }
  // A request that cannot be parsed gets 400; a client that went away or a time limit
  // that ran out just ends the connection.
  if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    headersDone_ = Clock::now();
    return respond(PlainErrorResponse(http::status::bad_request, 11), false);
  }
  close();
}

void Session::respond(Response res, bool head) {
  res_ = std::move(res);
  const bool closeAfter = res_.need_eof();
  stream_.expires_at(headersDone_ + limits_.write);
  if (head) {
    // A HEAD answer carries the headers of the GET answer, Content-Length included, but
    // no body.
    serializer_.emplace(res_);
    http::async_write_header(
        stream_, *serializer_,
        [self = shared_from_this(), closeAfter](beast::error_code ec, std::size_t) {
          self->onWritten(ec, closeAfter);
        });
    return;
  }
  http::async_write(stream_, res_,
                    [self = shared_from_this(), closeAfter](beast::error_code ec, std::size_t) {
                      self->onWritten(ec, closeAfter);
                    });
}

void Session::onWritten(beast::error_code ec, bool closeAfter) {
  serializer_.reset();
  res_ = {};
  if (ec) return close();
  if (closeAfter) return lingerClose();
  first_ = false;
  waitForRequest();
}

// Closing a socket that still holds unread request bytes makes the kernel send a reset,
// which can destroy the answer before the client reads it (an oversized header is the
// usual case). So the sending side is shut first and the rest read and dropped briefly.
void Session::lingerClose() {
  if (closed_) return;
  beast::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return close();
  stream_.expires_after(kLinger);
  drain();
}

void Session::drain() {
  buffer_.clear();
  stream_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->close();
                            self->drain();
                          });
}

void Session::close() {
  if (closed_) return;
  closed_ = true;
  beast::error_code ec;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  stream_.close();
}

}  // namespace tarnwick::api
