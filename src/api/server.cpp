#include "api/server.hpp"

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

namespace tarnwick::api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Threads serving connections: the caller of ListenAndServe plus one.
constexpr int kThreads = 2;
// Between two sweeps for idle connections while Shutdown waits.
constexpr auto kShutdownPoll = std::chrono::milliseconds(100);
// Between two checks of the connections' deadlines: the time limits are kept to within
// this much.
constexpr auto kSweep = std::chrono::milliseconds(250);
// How long connections cut at the shutdown deadline get to finish closing.
constexpr auto kForcedCloseWait = std::chrono::seconds(1);

// "a.b.c.d:port" or "[v6]:port", the form listen errors name an endpoint in.
std::string endpointText(const tcp::endpoint& ep) {
  return ListenAddress(ep.address().to_string(), ep.port());
}

bool isWildcard(const asio::ip::address& a) { return a.is_unspecified(); }

}  // namespace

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
  Limits limits;
  // Declared before the io_context so that sessions, destroyed with it, still find them.
  Router router;
  Connections conns;

  asio::io_context ioc{kThreads};
  tcp::acceptor acceptor{asio::make_strand(ioc)};
  asio::steady_timer acceptRetry{acceptor.get_executor()};
  asio::steady_timer sweep{acceptor.get_executor()};
  std::chrono::milliseconds acceptBackoff{0};

  std::mutex mu;
  bool shutdown = false;

  Impl(std::shared_ptr<const config::Config> c, int64_t p,
       std::shared_ptr<collector::Collector> col, std::shared_ptr<base::Logger> l)
      : cfg(c),
        log(l),
        addr(ListenAddress(c->ListenHost, p)),
        port(p),
        router(std::move(col), c, l) {}

  base::Status listen();
  void accept();
  void onAccept(boost::system::error_code ec, SessionSocket socket);
  void sweepLater();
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
  return {};
}

void Server::Impl::accept() {
  auto peer = std::make_shared<SessionSocket>(asio::make_strand(ioc.get_executor()));
  acceptor.async_accept(
      *peer, [this, peer](boost::system::error_code ec) { onAccept(ec, std::move(*peer)); });
}

void Server::Impl::sweepLater() {
  sweep.expires_after(kSweep);
  sweep.async_wait([this](boost::system::error_code ec) {
    if (ec) return;  // cancelled at shutdown
    conns.CloseExpired(std::chrono::steady_clock::now());
    sweepLater();
  });
}

void Server::Impl::onAccept(boost::system::error_code ec, SessionSocket socket) {
  if (!acceptor.is_open() || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or memory: wait a little, longer each time, and try again
    // instead of spinning or giving up on serving.
    acceptBackoff = std::min(std::max(acceptBackoff * 2, std::chrono::milliseconds(5)),
                             std::chrono::milliseconds(1000));
    log->Error("accept failed", {{"error", base::SystemError(ec.value()).message},
                                 {"retry_ms", std::to_string(acceptBackoff.count())}});
    acceptRetry.expires_after(acceptBackoff);
    acceptRetry.async_wait([this](boost::system::error_code e) {
      if (!e && acceptor.is_open()) accept();
    });
    return;
  }
  acceptBackoff = std::chrono::milliseconds(0);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<Session>(std::move(socket), router, conns, limits)->Start();
  accept();
}

Server::Server(std::shared_ptr<const config::Config> cfg, int64_t port,
               std::shared_ptr<collector::Collector> col, std::shared_ptr<base::Logger> log)
    : impl_(std::make_unique<Impl>(std::move(cfg), port, std::move(col), std::move(log))) {}

Server::~Server() = default;

const std::string& Server::Addr() const { return impl_->addr; }

base::Status Server::ListenAndServe() {
  Impl& s = *impl_;
  s.log->Info("starting agent", {{"addr", s.addr}});
  {
    std::lock_guard lock(s.mu);
    if (s.shutdown) return {};
    if (auto st = s.listen(); !st.ok()) return st;
    s.accept();
    s.sweepLater();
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
  // Also ends the sweep, the one piece of work that never runs out by itself.
  s.ioc.stop();
  return result;
}

}  // namespace tarnwick::api
