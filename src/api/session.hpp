#pragma once

// One client connection from its first byte to its close, and the registry of open
// connections the server caps and sweeps.

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional/optional.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/router.hpp"
#include "api/stream.hpp"

namespace tarnwick::api {

/// A request body as the server keeps it: only its length. The API reads no body, so body
/// bytes are dropped as the parser meets them and only the request head is kept; the
/// parser's body limit still applies. The count tells the session which of the bytes the
/// parser took were body and which were framing (chunk lines, trailers).
struct DiscardBody {
  struct value_type {
    std::uint64_t bytes = 0;
  };
  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>& /*head*/, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& /*length*/, boost::system::error_code& ec) {
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      const std::size_t n = boost::asio::buffer_size(buffers);
      body_.bytes += n;
      return n;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

/// The time and size limits of one connection.
struct Limits {
  std::chrono::steady_clock::duration readHeader = std::chrono::seconds(10);
  std::chrono::steady_clock::duration read = std::chrono::seconds(15);
  /// Counted from the end of the request headers.
  std::chrono::steady_clock::duration write = std::chrono::seconds(30);
  /// Wait for the first byte of the next request on a kept-alive connection.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(60);
  /// Request line plus header fields, plus for a chunked body every chunk-size line (with
  /// its extensions) and the trailer, in bytes; also the most the input buffer ever holds.
  /// Real clients send under 8 KiB; anything larger is answered 431.
  std::uint32_t headerBytes = 64 * 1024;
  /// Largest request body read (and dropped); a longer one is answered 413.
  std::uint64_t bodyBytes = 1U << 20;
};

class Session;

/// Sessions linked through themselves, so moving one between lists costs no allocation.
/// Not thread-safe: guarded by the owning Connections' lock.
struct SessionList {
  Session* head = nullptr;
  Session* tail = nullptr;
  void PushBack(Session* s);
  void Unlink(Session* s);
};

/// The live connections of one server, split into the kept-alive ones that wait for their
/// next request (longest waiting first, so in deadline order), those waiting for a request
/// head (new connections and kept-alive ones whose next request began; also in deadline
/// order) and all others, and the shutdown flag they consult. Thread-safe.
class Connections {
 public:
  /// Records a new session.
  void Add(Session* s);
  /// Forgets a session (from its destructor) and wakes WaitEmpty.
  void Remove(Session* s);
  /// Sessions recorded and not yet forgotten; each holds at most one descriptor. Lock-free.
  [[nodiscard]] std::size_t Count() const;
  /// Kept-alive sessions waiting for their next request. Walks the list: for tests.
  [[nodiscard]] std::size_t IdleCount() const;
  /// True once Shutdown began: answers then close their connection.
  [[nodiscard]] bool ShuttingDown() const;
  /// Sets the shutdown flag.
  void BeginShutdown();
  /// Asks every session to close if it waits for a request; with `force`, to close now.
  void CloseIdle(bool force);
  /// Closes every session whose current time limit has passed by `now`. Looks at the
  /// kept-alive idle ones and those waiting for a head only up to the first of each that
  /// has not expired.
  void CloseExpired(std::chrono::steady_clock::time_point now);
  /// Waits until no session is left or `until` passes; true when none is left.
  bool WaitEmpty(std::chrono::steady_clock::time_point until);
  /// Moves `s` to the end of the kept-alive connections waiting for a request; call after
  /// setting its idle deadline.
  void MarkIdle(Session* s);
  /// Moves `s` to the end of those waiting for a request head (its next request began).
  void MarkHeading(Session* s);
  /// Moves `s` among the others (its head is in, or it closes).
  void MarkBusy(Session* s);
  /// Asks the kept-alive connection that has waited longest to close, moving it off the
  /// idle list; false when no kept-alive connection waits.
  bool CloseLongestIdle();

 private:
  std::vector<std::shared_ptr<Session>> live();
  void move(Session* s, SessionList& to);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  SessionList heading_;
  SessionList busy_;
  SessionList idle_;
  std::size_t live_ = 0;
  std::atomic<std::size_t> count_{0};
  bool shuttingDown_ = false;
};

/// One HTTP/1.1 connection: reads requests one after another, answers each through the
/// router and keeps the connection alive between them. Its time limit is a deadline that
/// each phase moves and that the server's sweep enforces, so no timer is touched per read
/// or write. While it waits for a request it holds no buffer. All of its work runs on its
/// own strand, and no exception leaves it: a fault closes the connection.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  /// `router` and `conns` must outlive the session. With `tls`, the connection speaks TLS
  /// only: the handshake counts against the header limit, and a plain HTTP request gets
  /// a 400 with a hint.
  Session(SessionSocket&& socket, const Router& router, Connections& conns, const Limits& limits,
          std::shared_ptr<tls::Context> tls = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Registers with the connections and starts reading. Call once.
  void Start();
  /// Closes the connection if it is waiting for a request (a new connection only once it
  /// has been silent for a few seconds), or at once with `force`. Any thread.
  void CloseIfIdle(bool force);
  /// Closes the connection if it still waits for the next request on a kept-alive
  /// connection when its strand gets to it. Any thread.
  void CloseIfKeptAliveIdle();
  /// Closes the connection if its deadline is before `now`. Any thread.
  void CloseIfExpired(Clock::time_point now);

 private:
  friend class Connections;
  friend struct SessionList;

  // Runs one step of the connection's work; a fault in it closes the connection.
  template <class Step>
  void guarded(Step&& step) noexcept;
  void sniff();
  void onSniff(boost::system::error_code ec, unsigned char first);
  void waitForRequest();
  void onReadable(boost::system::error_code ec, std::size_t n);
  void readSome();
  void onRead(boost::system::error_code ec, std::size_t n);
  void beginRequest();
  void parse();
  void onReadError(boost::system::error_code ec);
  void leaveHeading();
  void respond(const Response& res, bool head);
  void onWritten(boost::system::error_code ec, bool closeAfter);
  void lingerClose();
  void drain();
  void close();
  void setDeadline(Clock::time_point t);
  [[nodiscard]] Clock::time_point deadline() const;

  SessionStream stream_;
  boost::beast::flat_buffer buffer_;
  const Router& router_;
  Connections& conns_;
  const Limits& limits_;  // the server's, which outlives its connections as conns_ does

  // Only while a request is being read: a waiting connection holds no parser.
  std::unique_ptr<http::request_parser<DiscardBody>> parser_;
  std::string out_;  // the serialized answer being written

  std::atomic<Clock::rep> deadline_{0};
  Clock::time_point accepted_;
  Clock::time_point requestStart_;
  Clock::time_point headersDone_;
  // Of the current request's head and chunk framing, taken in by the parser.
  std::uint32_t headBytes_ = 0;
  bool first_ = true;
  bool idle_ = true;
  bool keptAliveIdle_ = false;  // waiting for a request after answering one
  bool heading_ = true;         // on the connections' list of those waiting for a head
  bool headerSeen_ = false;
  bool closed_ = false;

  // Guarded by the Connections' lock.
  Session* listPrev_ = nullptr;
  Session* listNext_ = nullptr;
  SessionList* list_ = nullptr;
};

}  // namespace tarnwick::api
