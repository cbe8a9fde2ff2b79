// One client connection: reading request heads, answering, keep-alive and time limits.
#include "api/session.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <stdexcept>

namespace tarnwick::api {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A connection that has not yet sent its first request is left alone this long at
// shutdown: it may be a client whose request is on its way.
constexpr auto kNewConnectionGrace = std::chrono::seconds(5);
// Longest wait for a client to finish sending after its connection was answered and shut.
constexpr auto kLinger = std::chrono::milliseconds(500);
// Bytes asked of the socket per read; also all a body ever occupies, since body bytes are
// dropped as they are parsed.
constexpr std::size_t kReadChunk = 4096;
// An answer buffer that grew past this for one large answer is given back once it is sent.
constexpr std::size_t kKeepCapacity = 64 * 1024;
// What a plain kept-alive connection reads with while it waits for its next request: the
// whole of a short request, the first part of a long one.
constexpr std::size_t kIdleChunk = 256;

}  // namespace

void SessionList::PushBack(Session* s) {
  s->list_ = this;
  s->listPrev_ = tail;
  s->listNext_ = nullptr;
  (tail != nullptr ? tail->listNext_ : head) = s;
  tail = s;
}

void SessionList::Unlink(Session* s) {
  (s->listPrev_ != nullptr ? s->listPrev_->listNext_ : head) = s->listNext_;
  (s->listNext_ != nullptr ? s->listNext_->listPrev_ : tail) = s->listPrev_;
  s->listPrev_ = s->listNext_ = nullptr;
  s->list_ = nullptr;
}

std::vector<std::shared_ptr<Session>> Connections::live() {
  std::vector<std::shared_ptr<Session>> sessions;
  std::lock_guard lock(mu_);
  sessions.reserve(live_);
  for (SessionList* list : {&heading_, &busy_, &idle_}) {
    for (Session* s = list->head; s != nullptr; s = s->listNext_) {
      // One whose last reference is gone waits in its destructor for this lock.
      if (auto locked = s->weak_from_this().lock()) sessions.push_back(std::move(locked));
    }
  }
  return sessions;
}

void Connections::Add(Session* s) {
  std::lock_guard lock(mu_);
  // Accepts run one at a time, so new connections come in the order of their deadlines.
  heading_.PushBack(s);
  count_.store(++live_, std::memory_order_relaxed);
}

void Connections::Remove(Session* s) {
  {
    std::lock_guard lock(mu_);
    if (s->list_ == nullptr) return;  // never added
    s->list_->Unlink(s);
    count_.store(--live_, std::memory_order_relaxed);
  }
  cv_.notify_all();
}

std::size_t Connections::Count() const { return count_.load(std::memory_order_relaxed); }

std::size_t Connections::IdleCount() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const Session* s = idle_.head; s != nullptr; s = s->listNext_) ++n;
  return n;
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
  // Deadlines are read under the lock without taking a reference: a session leaves its
  // list in its destructor, under this lock, before any of its members go. Idle ones and
  // those waiting for a head got their deadlines in list order (each list's deadlines are
  // its entry time plus one fixed limit), so those walks stop at the first still running.
  std::vector<std::shared_ptr<Session>> expired;
  {
    std::lock_guard lock(mu_);
    for (SessionList* ordered : {&idle_, &heading_}) {
      for (Session* s = ordered->head; s != nullptr && now >= s->deadline(); s = s->listNext_) {
        if (auto locked = s->weak_from_this().lock()) expired.push_back(std::move(locked));
      }
    }
    for (Session* s = busy_.head; s != nullptr; s = s->listNext_) {
      if (now < s->deadline()) continue;
      if (auto locked = s->weak_from_this().lock()) expired.push_back(std::move(locked));
    }
  }
  for (auto& s : expired) s->CloseIfExpired(now);
}

bool Connections::WaitEmpty(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, until, [this] { return live_ == 0; });
}

void Connections::move(Session* s, SessionList& to) {
  std::lock_guard lock(mu_);
  if (s->list_ == nullptr || s->list_ == &to) return;
  s->list_->Unlink(s);
  to.PushBack(s);
}

void Connections::MarkIdle(Session* s) { move(s, idle_); }

void Connections::MarkHeading(Session* s) { move(s, heading_); }

void Connections::MarkBusy(Session* s) { move(s, busy_); }

bool Connections::CloseLongestIdle() {
  std::shared_ptr<Session> victim;
  {
    std::lock_guard lock(mu_);
    while (idle_.head != nullptr && !victim) {
      Session* s = idle_.head;
      idle_.Unlink(s);
      busy_.PushBack(s);
      victim = s->weak_from_this().lock();
    }
  }
  if (!victim) return false;
  victim->CloseIfKeptAliveIdle();
  return true;
}

Session::Session(SessionSocket&& socket, const Router& router, Connections& conns,
                 const Limits& limits, std::shared_ptr<tls::Context> tls)
    : stream_(std::move(socket), std::move(tls)),
      router_(router),
      conns_(conns),
      limits_(limits),
      accepted_(Clock::now()) {}

Session::~Session() { conns_.Remove(this); }

template <class Step>
void Session::guarded(Step&& step) noexcept {
  try {
    std::forward<Step>(step)();
  } catch (...) {
    // Only allocation can fail here; the client loses this connection, nothing else does.
    close();
  }
}

void Session::setDeadline(Clock::time_point t) {
  deadline_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
}

Session::Clock::time_point Session::deadline() const {
  return Clock::time_point(Clock::duration(deadline_.load(std::memory_order_relaxed)));
}

void Session::Start() {
  setDeadline(accepted_ + limits_.readHeader);
  conns_.Add(this);
  asio::dispatch(stream_.Socket().get_executor(), [self = shared_from_this()] {
    self->guarded([&] {
      if (self->stream_.WantsTls()) return self->sniff();
      self->waitForRequest();
    });
  });
}

// The first byte tells a TLS client (a handshake record) from a plain HTTP one, which gets
// a hint instead of a handshake failure it could not make sense of. It is only looked at:
// the handshake reads it from the socket itself.
void Session::sniff() {
  stream_.AsyncPeekFirst([self = shared_from_this()](error_code ec, unsigned char first) {
    self->guarded([&] { self->onSniff(ec, first); });
  });
}

void Session::onSniff(error_code ec, unsigned char first) {
  if (ec) return close();
  if (first != kTlsHandshakeRecord) {
    headersDone_ = Clock::now();
    router_.CountRefused(http::status::bad_request);
    Response res{http::status::bad_request, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "Client sent an HTTP request to an HTTPS server.\n";
    FinishResponse(res, false);
    return respond(res, false);
  }
  stream_.AsyncHandshake([self = shared_from_this()](error_code hec) {
    self->guarded([&] {
      // A failed handshake is the client's affair (a scanner, an untrusting or outdated
      // client): the connection just ends, nothing is logged.
      if (hec) return self->close();
      self->waitForRequest();
    });
  });
}

void Session::CloseIfIdle(bool force) {
  asio::post(stream_.Socket().get_executor(), [self = shared_from_this(), force] {
    if (self->closed_) return;
    bool closeNow = force;
    if (self->idle_) {
      closeNow = closeNow || !self->first_ || Clock::now() - self->accepted_ >= kNewConnectionGrace;
    }
    if (closeNow) self->close();
  });
}

void Session::CloseIfKeptAliveIdle() {
  asio::post(stream_.Socket().get_executor(), [self = shared_from_this()] {
    if (self->keptAliveIdle_) self->close();
  });
}

void Session::CloseIfExpired(Clock::time_point now) {
  if (now < deadline()) return;
  asio::post(stream_.Socket().get_executor(), [self = shared_from_this()] {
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
  // Nothing of the next request is here yet, and it may never come: give back the answer's
  // storage and all but a small read buffer.
  std::string().swap(out_);
  headBytes_ = 0;
  // The header limit of a new connection runs from the accept; a kept-alive one waits
  // up to the idle limit for the next request to begin.
  setDeadline(first_ ? accepted_ + limits_.readHeader : Clock::now() + limits_.idle);
  if (!first_) {
    keptAliveIdle_ = true;
    conns_.MarkIdle(this);
  }
  if (stream_.IsTls()) {
    // TLS would take its 17 KiB record buffer back for any read: it waits for readability
    // with no buffer at all.
    buffer_.shrink_to_fit();
    stream_.AsyncWaitReadable([self = shared_from_this()](error_code ec) {
      self->guarded([&] { self->onReadable(ec, 0); });
    });
    return;
  }
  // A plain connection waits with a small read rather than a wait for readability: Asio
  // tries a read at once and otherwise leaves it queued on the descriptor as registered,
  // while each wait re-arms the descriptor in epoll, a system call per request.
  if (buffer_.capacity() > kIdleChunk) buffer_.shrink_to_fit();
  stream_.AsyncReadSome(buffer_.prepare(kIdleChunk),
                        [self = shared_from_this()](error_code ec, std::size_t n) {
                          self->guarded([&] { self->onReadable(ec, n); });
                        });
}

void Session::onReadable(error_code ec, std::size_t n) {
  if (keptAliveIdle_) {
    keptAliveIdle_ = false;
    // The head limit runs from here; the deadline comes first so the list stays in order.
    setDeadline(Clock::now() + limits_.readHeader);
    conns_.MarkHeading(this);
    heading_ = true;
  }
  if (ec) return close();
  if (n > 0) return onRead(ec, n);
  readSome();
}

void Session::readSome() {
  // The parser asks for more until a line or the trailer is complete and takes in nothing
  // before: so what it has not taken yet counts with what it took, and the buffer never
  // grows past the head limit however long a chunk line or trailer runs.
  const std::size_t held = headBytes_ + buffer_.size();
  if (!idle_ && held >= limits_.headerBytes) return onReadError(http::error::header_limit);
  stream_.AsyncReadSome(buffer_.prepare(std::min(kReadChunk, limits_.headerBytes - held)),
                        [self = shared_from_this()](error_code ec, std::size_t n) {
                          self->guarded([&] { self->onRead(ec, n); });
                        });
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
  headBytes_ = 0;
  requestStart_ = first_ ? accepted_ : Clock::now();
  setDeadline(requestStart_ + limits_.readHeader);
  parser_ = std::make_unique<http::request_parser<DiscardBody>>();
  parser_->header_limit(limits_.headerBytes);
  parser_->body_limit(limits_.bodyBytes);
  parser_->eager(true);
}

void Session::parse() {
  while (buffer_.size() > 0) {
    error_code ec;
    std::size_t used = 0;
    // The parser applies its header limit only to the part of the head it has not yet
    // taken in, and takes in each field as it completes: so it gets what is left of the
    // limit each time, and the head as a whole stays within it.
    const bool inHead = !parser_->is_header_done();
    if (inHead) {
      if (headBytes_ >= limits_.headerBytes) return onReadError(http::error::header_limit);
      parser_->header_limit(static_cast<std::uint32_t>(limits_.headerBytes - headBytes_));
    }
    const std::uint64_t bodyBefore = parser_->get().body().bytes;
    try {
      used = parser_->put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      // A single field too long for the header container: as oversized as a head gets.
      ec = http::error::header_limit;
    }
    // Everything taken that is not body is head or chunk framing, and counts.
    const std::uint64_t framing = used - (parser_->get().body().bytes - bodyBefore);
    headBytes_ = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(headBytes_ + framing, std::uint64_t{limits_.headerBytes} + 1));
    buffer_.consume(used);
    if (!ec && headBytes_ > limits_.headerBytes) ec = http::error::header_limit;
    if (ec == http::error::need_more) break;
    if (ec) return onReadError(ec);
    if (!headerSeen_ && parser_->is_header_done()) {
      headerSeen_ = true;
      headersDone_ = Clock::now();
      setDeadline(requestStart_ + limits_.read);
      leaveHeading();
    }
    if (parser_->is_done()) {
      Request req(std::move(parser_->release().base()));
      parser_.reset();
      const bool head = req.method() == http::verb::head;
      Response res = router_.Handle(req);
      if (conns_.ShuttingDown()) res.keep_alive(false);
      return respond(res, head);
    }
    if (used == 0) break;
  }
  readSome();
}

void Session::onReadError(error_code ec) {
  headersDone_ = Clock::now();
  parser_.reset();
  auto status = http::status::bad_request;  // anything that does not parse
  if (ec == http::error::header_limit) status = http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) status = http::status::payload_too_large;
  router_.CountRefused(status);
  respond(PlainErrorResponse(status, 11), false);
}

void Session::leaveHeading() {
  if (!heading_) return;
  heading_ = false;
  conns_.MarkBusy(this);
}

void Session::respond(const Response& res, bool head) {
  // An answer to a head that never completed (refused, or the hint to a plain client).
  leaveHeading();
  SerializeResponse(res, head, out_);
  const bool closeAfter = res.need_eof();
  setDeadline(headersDone_ + limits_.write);
  stream_.AsyncWrite(asio::buffer(out_),
                     [self = shared_from_this(), closeAfter](error_code ec, std::size_t) {
                       self->guarded([&] { self->onWritten(ec, closeAfter); });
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
  if (stream_.IsTls()) {
    // TLS says the same with close_notify; the peer's answer (or its close) ends it.
    setDeadline(Clock::now() + kLinger);
    stream_.AsyncShutdownTls([self = shared_from_this()](error_code) { self->close(); });
    return;
  }
  error_code ec;
  stream_.Socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return close();
  setDeadline(Clock::now() + kLinger);
  drain();
}

void Session::drain() {
  buffer_.clear();
  stream_.Socket().async_read_some(buffer_.prepare(kReadChunk),
                                   [self = shared_from_this()](error_code ec, std::size_t) {
                                     self->guarded([&] {
                                       if (ec) return self->close();
                                       self->drain();
                                     });
                                   });
}

void Session::close() {
  if (closed_) return;
  closed_ = true;
  keptAliveIdle_ = false;
  heading_ = false;
  conns_.MarkBusy(this);
  error_code ec;
  stream_.Socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  stream_.Socket().close(ec);
  // Nothing more is read or written: the buffers go now, not when the last handler ends.
  buffer_ = {};
  std::string().swap(out_);
  parser_.reset();
}

}  // namespace tarnwick::api
