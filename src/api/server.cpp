// The listener: accepting, the connection cap, idle sweeps and TLS reloads.
#include "api/server.hpp"

#include <fcntl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <optional>
#include <thread>

#include "api/router.hpp"
#include "api/session.hpp"
#include "base/own_process.hpp"

namespace tarnwick::api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Threads serving connections: the caller of ListenAndServe plus one.
constexpr int kThreads = 2;
// Between two sweeps for idle connections while Shutdown waits.
constexpr auto kShutdownPoll = std::chrono::milliseconds(100);
// How long connections cut at the shutdown deadline get to finish closing.
constexpr auto kForcedCloseWait = std::chrono::seconds(1);
// Descriptors kept back from clients for the collector's files, sockets and children.
constexpr std::size_t kDescriptorReserve = 64;
// Connections a burst of accepts may open beyond the cap while the kept-alive ones chosen
// to make room are still closing; past it a new connection is closed at once.
constexpr std::size_t kCapSlack = 16;
// Wait before accepting again when even starting an accept failed.
constexpr auto kRearmRetry = std::chrono::milliseconds(100);
// A drop to half the connections of a burst of at least this many hands memory back.
constexpr std::size_t kBurstConnections = 32;
// Such a drop while connections keep coming hands memory back at most this often: under a
// steady stream of short connections (a new TLS handshake per request, say) every trim
// would only be undone by the next ones, at the cost of page faults and TLB flushes.
constexpr auto kMidBurstTrimInterval = std::chrono::seconds(10);
// Connections that must have been open at once for their end to hand memory back. A few
// connections free next to nothing, and trimming after each one (a phone polling, say)
// only had the next one and the next collection fault the pages back in.
constexpr std::size_t kTrimAfterConnections = 8;

// "a.b.c.d:port" or "[v6]:port", the form listen errors name an endpoint in.
std::string endpointText(const tcp::endpoint& ep) {
  return ListenAddress(ep.address().to_string(), ep.port());
}

bool isWildcard(const asio::ip::address& a) { return a.is_unspecified(); }

// Client sockets must not live on in the collector's children (ping, systemctl), where
// they would hold descriptors and keep closed connections open.
void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// ConnectionCap for this process now.
std::size_t connectionCap(std::size_t heldElsewhere) {
  const auto soft = base::DescriptorsToShare();
  if (!soft) return ConnectionCap(1024, 0, heldElsewhere);
  return ConnectionCap(*soft, base::OpenDescriptorCount().value_or(0), heldElsewhere);
}

}  // namespace

std::size_t ConnectionCap(std::size_t softLimit, std::size_t open, std::size_t heldElsewhere) {
  const std::size_t kept = open + kDescriptorReserve + heldElsewhere;
  const std::size_t floor = softLimit > heldElsewhere ? (softLimit - heldElsewhere) / 2 : 0;
  return std::max(softLimit > kept ? softLimit - kept : 0, floor);
}

std::string ListenAddress(std::string_view host, int64_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

struct Server::Impl {
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<base::Logger> log;
  std::string addr;
  int64_t port = 0;
  ServerTuning tuning;
  std::size_t maxConns = 0;
  // Declared before the io_context so that sessions, destroyed with it, still find them.
  Router router;
  Connections conns;
  // Null for plain HTTP.
  std::unique_ptr<tls::Reloader> certs;

  asio::io_context ioc{kThreads};
  // The accept always pending keeps run() going, but a failure to re-arm it must not
  // end serving either.
  asio::executor_work_guard<asio::io_context::executor_type> serving{ioc.get_executor()};
  tcp::acceptor acceptor{asio::make_strand(ioc)};
  // The rest belongs to the acceptor's strand.
  asio::steady_timer acceptRetry{acceptor.get_executor()};
  asio::steady_timer sweep{acceptor.get_executor()};
  std::chrono::milliseconds acceptBackoff{0};
  bool sweeping = false;
  std::size_t peakConns = 0;  // since memory was last handed back
  std::chrono::steady_clock::time_point lastTrim;
  std::optional<std::chrono::steady_clock::time_point> faultLogged;
  std::size_t faultsUnlogged = 0;

  std::mutex mu;
  bool shutdown = false;

  Impl(std::shared_ptr<const config::Config> c, int64_t p,
       std::shared_ptr<collector::Collector> col, std::shared_ptr<base::Logger> l, ServerTuning t,
       std::shared_ptr<tls::Context> tlsContext)
      : cfg(c),
        log(l),
        addr(ListenAddress(c->ListenHost, p)),
        port(p),
        tuning(std::move(t)),
        router(std::move(col), c, l) {
    if (tlsContext) {
      certs =
          std::make_unique<tls::Reloader>(c->TlsCertFile, c->TlsKeyFile, std::move(tlsContext), l);
    }
    router.SetOpenConnections([this] { return static_cast<uint64_t>(conns.Count()); });
    if (tuning.notificationCounts) router.SetNotificationCounts(tuning.notificationCounts);
  }

  base::Status listen();
  void accept();
  void rearm();
  void onAccept(boost::system::error_code ec, SessionSocket socket);
  void serve(SessionSocket socket);
  void noteFault(const std::string& error);
  void startSweep();
  void sweepLater();
  void afterSweep(std::size_t open);
};

base::Status Server::Impl::listen() {
  if (port < 0 || port > 65535) {
    return base::Error{"listen tcp: address " + addr + ": invalid port", EINVAL};
  }
  const std::string& host = cfg->ListenHost;
  boost::system::error_code ec;
  asio::ip::address address;
  if (host.empty()) {
    address = asio::ip::address_v6::any();
  } else {
    address = asio::ip::make_address(host, ec);
    if (ec && host.find_first_of(":[]") != std::string::npos) {
      // Not an IPv6 literal (a bracketed one included) and never a name either.
      return base::Error{"listen tcp: address " + addr + ": invalid address", EINVAL};
    }
    if (ec) {
      // A name: listen on its first IPv4 address, or its first address of any family.
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
      if (ec || results.empty()) {
        return base::Error{"listen tcp: lookup " + host + ": no such host", ec.value()};
      }
      address = results.begin()->endpoint().address();
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          address = r.endpoint().address();
          break;
        }
      }
    }
  }
  tcp::endpoint named(address, static_cast<unsigned short>(port));
  const std::string where = "listen tcp " + endpointText(named);

  // The wildcard of either family listens on every IPv4 and IPv6 address through one
  // dual-stack socket; a host without IPv6 falls back to IPv4 only.
  tcp::endpoint ep = named;
  bool dualStack = isWildcard(address);
  if (dualStack) ep = tcp::endpoint(asio::ip::address_v6::any(), ep.port());
  acceptor.open(ep.protocol(), ec);
  if (ec && dualStack) {
    dualStack = false;
    ep = tcp::endpoint(asio::ip::address_v4::any(), ep.port());
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return base::SystemError(ec.value(), where + ": socket");
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) {
    acceptor.close();
    return base::SystemError(ec.value(), where + ": bind");
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return base::SystemError(ec.value(), where + ": listen");
  }
  closeOnExec(acceptor.native_handle());
  maxConns =
      tuning.maxConnections != 0 ? tuning.maxConnections : connectionCap(tuning.heldElsewhere);
  return {};
}

void Server::Impl::accept() {
  auto peer = std::make_shared<SessionSocket>(asio::make_strand(ioc.get_executor()));
  acceptor.async_accept(
      *peer, [this, peer](boost::system::error_code ec) { onAccept(ec, std::move(*peer)); });
}

// Starts the next accept whatever happened to the last one; when even that fails (out of
// memory), tries again shortly.
void Server::Impl::rearm() {
  try {
    accept();
    return;
  } catch (const std::exception& e) {
    noteFault(e.what());
  }
  try {
    acceptRetry.expires_after(kRearmRetry);
    acceptRetry.async_wait([this](boost::system::error_code e) {
      if (!e && acceptor.is_open()) rearm();
    });
  } catch (const std::exception&) {
    // Nothing left to try with; the work guard keeps the connections served.
  }
}

void Server::Impl::noteFault(const std::string& error) {
  const auto now = std::chrono::steady_clock::now();
  if (faultLogged && now - *faultLogged < tuning.faultLogEvery) {
    ++faultsUnlogged;
    return;
  }
  faultLogged = now;
  try {
    if (faultsUnlogged > 0) {
      log->Error("accept failed", {{"error", error}, {"unlogged", std::to_string(faultsUnlogged)}});
    } else {
      log->Error("accept failed", {{"error", error}});
    }
  } catch (const std::exception&) {
    // A logger that cannot write must not stop the accepting.
  }
  faultsUnlogged = 0;
}

void Server::Impl::startSweep() {
  if (sweeping) return;
  sweeping = true;
  sweepLater();
}

// Runs only while there are connections, so an agent nobody talks to wakes for nothing.
void Server::Impl::sweepLater() {
  sweep.expires_after(tuning.sweepEvery);
  sweep.async_wait([this](boost::system::error_code ec) {
    if (ec) {  // cancelled at shutdown
      sweeping = false;
      return;
    }
    try {
      conns.CloseExpired(std::chrono::steady_clock::now());
      afterSweep(conns.Count());
    } catch (const std::exception& e) {
      noteFault(e.what());
    }
    if (conns.Count() == 0) {
      sweeping = false;
      return;
    }
    sweepLater();
  });
}

void Server::Impl::afterSweep(std::size_t open) {
  peakConns = std::max(peakConns, open);
  const auto now = std::chrono::steady_clock::now();
  const bool burstOver = open == 0 || (peakConns >= kBurstConnections && open <= peakConns / 2 &&
                                       now - lastTrim >= kMidBurstTrimInterval);
  if (!burstOver) return;
  if (peakConns >= kTrimAfterConnections) {
    if (tuning.releaseMemory) {
      tuning.releaseMemory();
    } else {
      base::ReleaseFreedMemory();
    }
    lastTrim = now;
  }
  peakConns = open;
}

void Server::Impl::serve(SessionSocket socket) {
  if (tuning.onAccept) tuning.onAccept();
  boost::system::error_code ignored;
  const std::size_t open = conns.Count();
  // At the cap a kept-alive connection waiting for its next request makes room; when
  // none waits, the newcomer is turned away, so clients never take the descriptors the
  // collector needs.
  if (open >= maxConns && (open >= maxConns + kCapSlack || !conns.CloseLongestIdle())) {
    socket.close(ignored);
    return;
  }
  closeOnExec(socket.native_handle());
  socket.set_option(tcp::no_delay(true), ignored);
  // The certificate files are looked at when connections come, at most every few seconds,
  // rather than on a timer: an agent nobody connects to does no work for them. The look
  // itself runs on a serving thread, never here: accepting only takes what is ready.
  std::shared_ptr<tls::Context> context;
  if (certs) {
    if (certs->CheckDue(std::chrono::steady_clock::now())) {
      asio::post(ioc, [this] {
        try {
          certs->Check();
        } catch (const std::exception& e) {
          log->Warn("could not reload TLS certificate", {{"error", e.what()}});
        }
      });
    }
    context = certs->Current();
  }
  std::make_shared<Session>(std::move(socket), router, conns, tuning.limits, std::move(context))
      ->Start();
  peakConns = std::max(peakConns, open + 1);
  startSweep();
}

void Server::Impl::onAccept(boost::system::error_code ec, SessionSocket socket) {
  if (!acceptor.is_open() || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or memory: wait a little, longer each time, and try again
    // instead of spinning or giving up on serving.
    acceptBackoff = std::min(std::max(acceptBackoff * 2, std::chrono::milliseconds(5)),
                             std::chrono::milliseconds(1000));
    noteFault(base::SystemError(ec.value()).message);
    try {
      acceptRetry.expires_after(acceptBackoff);
      acceptRetry.async_wait([this](boost::system::error_code e) {
        if (!e && acceptor.is_open()) rearm();
      });
      return;
    } catch (const std::exception& e) {
      noteFault(e.what());
    }
    return rearm();
  }
  acceptBackoff = std::chrono::milliseconds(0);
  try {
    serve(std::move(socket));
  } catch (const std::exception& e) {
    noteFault(e.what());
  } catch (...) {
    noteFault("unknown exception");
  }
  rearm();
}

Server::Server(std::shared_ptr<const config::Config> cfg, int64_t port,
               std::shared_ptr<collector::Collector> col, std::shared_ptr<base::Logger> log,
               ServerTuning tuning, std::shared_ptr<tls::Context> tls)
    : impl_(std::make_unique<Impl>(std::move(cfg), port, std::move(col), std::move(log),
                                   std::move(tuning), std::move(tls))) {}

Server::~Server() = default;

const std::string& Server::Addr() const { return impl_->addr; }

std::size_t Server::OpenConnections() const { return impl_->conns.Count(); }

std::size_t Server::IdleConnections() const { return impl_->conns.IdleCount(); }

base::Status Server::ListenAndServe() {
  Impl& s = *impl_;
  s.log->Info("starting agent", {{"addr", s.addr}});
  {
    std::lock_guard lock(s.mu);
    if (s.shutdown) return {};
    if (auto st = s.listen(); !st.ok()) return st;
    s.accept();
  }
  auto run = [&s] {
    for (;;) {
      try {
        s.ioc.run();
        return;
      } catch (const std::exception& e) {
        // Nothing in the sessions throws on purpose; keep serving if something does.
        s.log->Error("http server fault", {{"error", e.what()}});
      }
    }
  };
  std::thread helper(run);
  run();
  helper.join();
  return {};
}

base::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.shutdown = true;
  }
  s.conns.BeginShutdown();
  asio::post(s.acceptor.get_executor(), [&s] {
    boost::system::error_code ec;
    s.acceptor.close(ec);
    s.acceptRetry.cancel();
  });

  base::Status result;
  for (;;) {
    s.conns.CloseIdle(false);
    auto until = std::min(deadline, std::chrono::steady_clock::now() + kShutdownPoll);
    if (s.conns.WaitEmpty(until)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result = base::Error{"context deadline exceeded", ETIMEDOUT};
      // Past the deadline: cut the remaining connections, giving their strands a moment
      // to run the close before the loop stops.
      s.conns.CloseIdle(true);
      s.conns.WaitEmpty(std::chrono::steady_clock::now() + kForcedCloseWait);
      break;
    }
  }
  // Also ends the sweep and the work guard that keeps serving alive.
  s.ioc.stop();
  return result;
}

}  // namespace tarnwick::api
