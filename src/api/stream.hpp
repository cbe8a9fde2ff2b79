#pragma once

// The byte stream of one connection: the TCP socket itself, or TLS over it once the server
// handshake has begun. The session reads and writes through it without caring which.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <memory>
#include <utility>

#include "tls/tls.hpp"

namespace tarnwick::api {

/// The executor of one connection: a strand, so its handlers never run at once.
using SessionExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;
/// A connected TCP socket bound to its connection's strand.
using SessionSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, SessionExecutor>;

/// First byte of a TLS handshake record; an HTTP request starts with a letter.
inline constexpr unsigned char kTlsHandshakeRecord = 0x16;

/// A connection's stream. Plain until AsyncHandshake; TLS from then on. Not thread-safe:
/// used on its connection's strand only.
///
/// TLS runs OpenSSL directly on the socket's descriptor, without memory BIOs or staging
/// buffers of our own: with the context's released buffers, a TLS connection that waits
/// for its next request holds its SSL object and nothing else.
class SessionStream {
 public:
  using error_code = boost::system::error_code;

  /// A stream over `socket`; `tls` is the context a later AsyncHandshake uses (null: plain
  /// only).
  SessionStream(SessionSocket&& socket, std::shared_ptr<tls::Context> tls)
      : socket_(std::move(socket)), ctx_(std::move(tls)) {}
  ~SessionStream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  SessionStream(const SessionStream&) = delete;
  SessionStream& operator=(const SessionStream&) = delete;

  /// True when the connection must speak TLS (a context was given).
  [[nodiscard]] bool WantsTls() const { return ctx_ != nullptr; }
  /// True once the TLS layer is in use.
  [[nodiscard]] bool IsTls() const { return ssl_ != nullptr; }
  /// The TCP socket underneath.
  SessionSocket& Socket() { return socket_; }

  /// Looks at the first byte the client sent without taking it: `handler(error_code,
  /// byte)`. The handshake then reads it again.
  template <class Handler>
  void AsyncPeekFirst(Handler&& handler) {
    socket_.async_receive(
        boost::asio::buffer(&peeked_, 1), boost::asio::socket_base::message_peek,
        [this, h = std::forward<Handler>(handler)](error_code ec, std::size_t n) mutable {
          if (!ec && n == 0) ec = boost::asio::error::eof;
          h(ec, peeked_);
        });
  }

  /// Runs the server handshake: `handler(error_code)`. From here on reads and writes are
  /// TLS.
  template <class Handler>
  void AsyncHandshake(Handler&& handler) {
    error_code ec;
    socket_.native_non_blocking(true, ec);
    ssl_ = ec ? nullptr : SSL_new(ctx_->native_handle());
    if (ssl_ == nullptr || SSL_set_fd(ssl_, socket_.native_handle()) != 1) {
      ERR_clear_error();
      if (!ec) ec = boost::asio::error::no_memory;
      return complete(std::forward<Handler>(handler), ec);
    }
    SSL_set_accept_state(ssl_);
    drive(
        [this] {
          const int r = SSL_do_handshake(ssl_);
          return Step{r == 1, r, 0};
        },
        [h = std::forward<Handler>(handler)](error_code e, std::size_t) mutable { h(e); });
  }

  /// Waits until a read would find something, without holding a buffer: `handler(error_code)`.
  /// Over TLS, bytes the TLS layer already holds count, so it completes at once then.
  template <class Handler>
  void AsyncWaitReadable(Handler&& handler) {
    if (ssl_ != nullptr && SSL_has_pending(ssl_) == 1) {
      return complete(std::forward<Handler>(handler), error_code());
    }
    socket_.async_wait(boost::asio::socket_base::wait_read, std::forward<Handler>(handler));
  }

  /// Reads some bytes: `handler(error_code, n)`.
  template <class Handler>
  void AsyncReadSome(const boost::asio::mutable_buffer& buffer, Handler&& handler) {
    if (ssl_ == nullptr) return socket_.async_read_some(buffer, std::forward<Handler>(handler));
    drive(
        [this, buffer] {
          std::size_t got = 0;
          const int r = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got);
          return Step{r == 1, r, got};
        },
        std::forward<Handler>(handler));
  }

  /// Writes all of `buffer`: `handler(error_code, n)`.
  template <class Handler>
  void AsyncWrite(const boost::asio::const_buffer& buffer, Handler&& handler) {
    if (ssl_ == nullptr) {
      return boost::asio::async_write(socket_, buffer, std::forward<Handler>(handler));
    }
    // Without partial writes OpenSSL reports success only once all of it is sent; a retry
    // after a wait passes the same bytes, as it requires.
    drive(
        [this, buffer] {
          if (buffer.size() == 0) return Step{true, 1, 0};
          std::size_t sent = 0;
          const int r = SSL_write_ex(ssl_, buffer.data(), buffer.size(), &sent);
          return Step{r == 1, r, sent};
        },
        std::forward<Handler>(handler));
  }

  /// TLS only: sends close_notify and waits for the peer's (or its end of stream):
  /// `handler(error_code)`.
  template <class Handler>
  void AsyncShutdownTls(Handler&& handler) {
    drive(
        [this] {
          int r = SSL_shutdown(ssl_);
          // 0: ours is sent; the second call waits for the peer's.
          if (r == 0) r = SSL_shutdown(ssl_);
          return Step{r == 1, r, 0};
        },
        [h = std::forward<Handler>(handler)](error_code e, std::size_t) mutable { h(e); });
  }

 private:
  // Hands a result to `handler` from the strand, never from inside the caller.
  template <class Handler, class... Args>
  void complete(Handler&& handler, Args... args) {
    boost::asio::post(socket_.get_executor(),
                      [h = std::forward<Handler>(handler), args...]() mutable { h(args...); });
  }

  // What one OpenSSL call gave: done, else its return value for SSL_get_error; and the
  // bytes moved.
  struct Step {
    bool done;
    int ret;
    std::size_t bytes;
  };

  // Runs `call` (one non-blocking OpenSSL call) until it is done, waiting on the socket in
  // whichever direction OpenSSL asks for: `handler(error_code, bytes)`.
  template <class Call, class Handler>
  void drive(Call call, Handler&& handler) {
    // OpenSSL reads its error queue to tell a wait from a failure; another connection's
    // leftover on this thread must not count.
    ERR_clear_error();
    const Step r = call();
    if (r.done) return complete(std::forward<Handler>(handler), error_code(), r.bytes);
    const int e = SSL_get_error(ssl_, r.ret);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      socket_.async_wait(e == SSL_ERROR_WANT_READ ? boost::asio::socket_base::wait_read
                                                  : boost::asio::socket_base::wait_write,
                         [this, call = std::move(call),
                          h = std::forward<Handler>(handler)](error_code ec) mutable {
                           if (ec) return h(ec, std::size_t{0});
                           drive(std::move(call), std::move(h));
                         });
      return;
    }
    error_code ec = boost::asio::error::connection_aborted;
    if (e == SSL_ERROR_ZERO_RETURN) ec = boost::asio::error::eof;
    if (e == SSL_ERROR_SYSCALL) {
      ec = errno != 0 ? error_code(errno, boost::system::system_category())
                      : error_code(boost::asio::error::eof);
    }
    ERR_clear_error();
    complete(std::forward<Handler>(handler), ec, std::size_t{0});
  }

  SessionSocket socket_;
  // Kept for as long as the TLS layer lives, even after a reload replaced it for new
  // connections.
  std::shared_ptr<tls::Context> ctx_;
  SSL* ssl_ = nullptr;
  unsigned char peeked_ = 0;
};

}  // namespace tarnwick::api
