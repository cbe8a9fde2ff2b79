#pragma once

// The byte stream of one connection: the TCP socket itself, or TLS over it once the server
// handshake has begun. The session reads and writes through it without caring which.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "tls/tls.hpp"

namespace tarnwick::api {

/// The executor of one connection: a strand, so its handlers never run at once.
using SessionExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;
/// A connected TCP socket bound to its connection's strand.
using SessionSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, SessionExecutor>;

/// First byte of a TLS handshake record; an HTTP request starts with a letter.
inline constexpr unsigned char kTlsHandshakeRecord = 0x16;

/// A connection's stream. Plain until StartTls; TLS from then on. Not thread-safe: used on
/// its connection's strand only.
class SessionStream {
 public:
  /// A stream over `socket`; `tls` is the context a later StartTls uses (null: plain only).
  SessionStream(SessionSocket&& socket, std::shared_ptr<tls::Context> tls)
      : socket_(std::move(socket)), ctx_(std::move(tls)) {}
  // The TLS layer refers to socket_, so the stream stays where it was made.
  SessionStream(const SessionStream&) = delete;
  SessionStream& operator=(const SessionStream&) = delete;

  /// True when the connection must speak TLS (a context was given).
  [[nodiscard]] bool WantsTls() const { return ctx_ != nullptr; }
  /// True once the TLS layer is in use.
  [[nodiscard]] bool IsTls() const { return tls_.has_value(); }
  /// The TCP socket underneath.
  SessionSocket& Socket() { return socket_; }

  /// Begins the server handshake with the bytes already read from the socket in `initial`;
  /// `handler(error_code, bytes of initial used)`. From here on reads and writes are TLS.
  template <class ConstBuffer, class Handler>
  void AsyncHandshake(const ConstBuffer& initial, Handler&& handler) {
    tls_.emplace(socket_, *ctx_);
    tls_->async_handshake(boost::asio::ssl::stream_base::server, initial,
                          std::forward<Handler>(handler));
  }

  /// Waits until a read would find something, without holding a buffer: `handler(error_code)`.
  /// Over TLS, bytes the TLS layer already holds count, so it completes at once then.
  template <class Handler>
  void AsyncWaitReadable(Handler&& handler) {
    if (tls_) {
      SSL* ssl = tls_->native_handle();
      if (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) {
        boost::asio::post(socket_.get_executor(), [h = std::forward<Handler>(handler)]() mutable {
          h(boost::system::error_code());
        });
        return;
      }
    }
    socket_.async_wait(boost::asio::socket_base::wait_read, std::forward<Handler>(handler));
  }

  /// Reads some bytes: `handler(error_code, n)`.
  template <class MutableBuffer, class Handler>
  void AsyncReadSome(const MutableBuffer& buffer, Handler&& handler) {
    if (tls_) {
      tls_->async_read_some(buffer, std::forward<Handler>(handler));
    } else {
      socket_.async_read_some(buffer, std::forward<Handler>(handler));
    }
  }

  /// Writes all of `buffers`: `handler(error_code, n)`.
  template <class ConstBuffers, class Handler>
  void AsyncWrite(const ConstBuffers& buffers, Handler&& handler) {
    if (tls_) {
      boost::asio::async_write(*tls_, buffers, std::forward<Handler>(handler));
    } else {
      boost::asio::async_write(socket_, buffers, std::forward<Handler>(handler));
    }
  }

  /// TLS only: sends close_notify and waits for the peer's (or its end of stream).
  template <class Handler>
  void AsyncShutdownTls(Handler&& handler) {
    tls_->async_shutdown(std::forward<Handler>(handler));
  }

 private:
  SessionSocket socket_;
  // Kept for as long as the TLS layer lives, even after a reload replaced it for new
  // connections.
  std::shared_ptr<tls::Context> ctx_;
  std::optional<boost::asio::ssl::stream<SessionSocket&>> tls_;
};

}  // namespace tarnwick::api
