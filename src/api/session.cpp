#include "api/session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

namespace tarnwick::api {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A connection that has not yet sent its first request is left alone this long at
// shutdown: it may be a client whose request is on its way.
constexpr auto kNewConnectionGrace = std::chrono::seconds(5);
// Longest wait for a client to finish sending after its connection was answered and shut.
constexpr auto kLinger = std::chrono::milliseconds(500);
// Bytes asked of the socket per read.
constexpr std::size_t kReadChunk = 4096;
// Buffers that grew past this for one large request are given back once it is answered.
constexpr std::size_t kKeepCapacity = 64 * 1024;

}  // namespace

std::vector<std::shared_ptr<Session>> Connections::live() {
  std::vector<std::shared_ptr<Session>> sessions;
  std::lock_guard lock(mu_);
  sessions.reserve(live_.size());
  for (auto& [ptr, weak] : live_) {
    if (auto s = weak.lock()) sessions.push_back(std::move(s));
  }
  return sessions;
}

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
  for (auto& s : live()) s->CloseIfIdle(force);
}

void Connections::CloseExpired(std::chrono::steady_clock::time_point now) {
  for (auto& s : live()) s->CloseIfExpired(now);
}

bool Connections::WaitEmpty(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, until, [this] { return live_.empty(); });
}

Session::Session(SessionSocket&& socket, const Router& router, Connections& conns,
                 const Limits& limits)
    : socket_(std::move(socket)),
      router_(router),
      conns_(conns),
      limits_(limits),
      accepted_(Clock::now()) {}

Session::~Session() { conns_.Remove(this); }

void Session::setDeadline(Clock::time_point t) {
  deadline_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
}

Session::Clock::time_point Session::deadline() const {
  return Clock::time_point(Clock::duration(deadline_.load(std::memory_order_relaxed)));
}

void Session::Start() {
  setDeadline(accepted_ + limits_.readHeader);
  conns_.Add(shared_from_this());
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->waitForRequest(); });
}

void Session::CloseIfIdle(bool force) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), force] {
    if (self->closed_) return;
    bool closeNow = force;
    if (self->idle_) {
      closeNow = closeNow || !self->first_ || Clock::now() - self->accepted_ >= kNewConnectionGrace;
    }
    if (closeNow) self->close();
  });
}

void Session::CloseIfExpired(Clock::time_point now) {
  if (now < deadline()) return;
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    // The deadline may have moved on since the sweep looked at it.
    if (!self->closed_ && Clock::now() >= self->deadline()) self->close();
  });
}

void Session::waitForRequest() {
  idle_ = true;
  if (conns_.ShuttingDown() && !first_) return close();
  if (buffer_.size() > 0) {  // a pipelined request is already here
    beginRequest();
    return parse();
  }
  if (buffer_.capacity() > kKeepCapacity) buffer_.shrink_to_fit();
  // The header limit of a new connection runs from the accept; a kept-alive one waits
  // up to the idle limit for the next request to begin.
  setDeadline(first_ ? accepted_ + limits_.readHeader : Clock::now() + limits_.idle);
  readSome();
}

void Session::readSome() {
  socket_.async_read_some(
      buffer_.prepare(kReadChunk),
      [self = shared_from_this()](error_code ec, std::size_t n) { self->onRead(ec, n); });
}

void Session::onRead(error_code ec, std::size_t n) {
  // End of stream, a reset, or a close by the sweep or by shutdown: nothing to answer.
  if (ec) return close();
  buffer_.commit(n);
  if (idle_) beginRequest();
  parse();
}

void Session::beginRequest() {
  idle_ = false;
  headerSeen_ = false;
  requestStart_ = first_ ? accepted_ : Clock::now();
  setDeadline(requestStart_ + limits_.readHeader);
  parser_.emplace();
  parser_->header_limit(limits_.headerBytes);
  parser_->eager(true);
}

void Session::parse() {
  while (buffer_.size() > 0) {
    error_code ec;
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more) break;
    if (ec) return onReadError(ec);
    if (!headerSeen_ && parser_->is_header_done()) {
      headerSeen_ = true;
      headersDone_ = Clock::now();
      setDeadline(requestStart_ + limits_.read);
    }
    if (parser_->is_done()) {
      Request req = parser_->release();
      parser_.reset();
      const bool head = req.method() == http::verb::head;
      Response res;
      try {
        res = router_.Handle(req);
      } catch (const std::exception&) {
        // Only allocation can fail outside the handlers' own recovery.
        return close();
      }
      if (conns_.ShuttingDown()) res.keep_alive(false);
      return respond(res, head);
    }
    if (used == 0) break;
  }
  readSome();
}

void Session::onReadError(error_code ec) {
  headersDone_ = Clock::now();
  auto status = http::status::bad_request;  // anything that does not parse
  if (ec == http::error::header_limit) status = http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) status = http::status::payload_too_large;
  respond(PlainErrorResponse(status, 11), false);
}

void Session::respond(const Response& res, bool head) {
  SerializeResponse(res, head, out_);
  const bool closeAfter = res.need_eof();
  setDeadline(headersDone_ + limits_.write);
  asio::async_write(socket_, asio::buffer(out_),
                    [self = shared_from_this(), closeAfter](error_code ec, std::size_t) {
                      self->onWritten(ec, closeAfter);
                    });
}

void Session::onWritten(error_code ec, bool closeAfter) {
  if (out_.capacity() > kKeepCapacity) {
    std::string().swap(out_);
  } else {
    out_.clear();
  }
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
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return close();
  setDeadline(Clock::now() + kLinger);
  drain();
}

void Session::drain() {
  buffer_.clear();
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                            if (ec) return self->close();
                            self->drain();
                          });
}

void Session::close() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace tarnwick::api
