// The server over real loopback sockets: listening, keep-alive, requests the server cannot
// read, and the graceful stop with and without requests in progress.
#include "api/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "api_fixture.hpp"
#include "tls/tls.hpp"

namespace tarnwick::api {
namespace {

using namespace std::chrono_literals;

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A blocking loopback client; every read gives up after 20 s so a broken server fails the
// test instead of hanging it.
class Client {
 public:
  /// With `receiveBuffer`, the socket's receive buffer is that small, so the server's
  /// answers back up when they are not read.
  Client(int family, const char* ip, int port, int receiveBuffer = 0) {
    fd_ = ::socket(family, SOCK_STREAM, 0);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (port == 0) return;  // Connect later
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    int rc = -1;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, ip, &a.sin_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, ip, &a.sin6_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    connected_ = rc == 0;
  }
  explicit Client(int port) : Client(AF_INET, "127.0.0.1", port) {}
  /// A socket that connects only at Connect, so it can be made before descriptors run out.
  static std::unique_ptr<Client> Unconnected() {
    return std::make_unique<Client>(AF_INET, "127.0.0.1", 0);
  }
  bool Connect(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    return connected_;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] bool Connected() const { return connected_; }
  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };
  /// Reads one answer; status 0 when the connection ended first.
  Answer Read(bool head = false) {
    Answer a;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return a;
    }
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    a.status = std::stoi(head_text.substr(9, 3));
    size_t pos = head_text.find("\r\n");
    while (pos != std::string::npos) {
      size_t next = head_text.find("\r\n", pos + 2);
      std::string line =
          head_text.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      pos = next;
    }
    size_t length = head ? 0 : std::stoul(a.headers["content-length"]);
    while (buf_.size() < length) {
      if (!fill()) return a;
    }
    a.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return a;
  }
  /// True when the server closed the connection (after any pending bytes).
  bool ClosedByServer() {
    while (fill()) {
    }
    return eof_;
  }
  /// True when the server ended the connection, by a close or a reset; false when the
  /// read gave up waiting.
  bool EndedByServer() {
    while (fill()) {
    }
    return eof_ || reset_;
  }
  /// Sends `s` in full; the error number when the connection failed first, 0 on success.
  int SendAll(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n < 0) return errno;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
  }
  /// True when something arrived from the server (bytes, its close or a reset) within `ms`.
  bool ServerSpokeWithin(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  [[nodiscard]] int Fd() const { return fd_; }

 private:
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n == 0) eof_ = true;
    if (n < 0 && errno == ECONNRESET) reset_ = true;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  bool reset_ = false;
  std::string buf_;
};

constexpr const char* kHealth = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";

// A server on a free loopback port, serving on its own thread.
struct Running {
  testing::RouterFixture f;
  int port = freePort();
  std::unique_ptr<Server> server;
  std::future<base::Status> served;

  explicit Running(const std::string& host = "127.0.0.1", ServerTuning tuning = {},
                   std::shared_ptr<tls::Context> tls = nullptr) {
    f.cfg->ListenHost = host;
    server = std::make_unique<Server>(f.cfg, port, f.col, f.log, std::move(tuning), std::move(tls));
    served = std::async(std::launch::async, [this] { return server->ListenAndServe(); });
    // Serving has begun once a connection is accepted.
    for (int i = 0; i < 500; ++i) {
      Client probe(port);
      if (probe.Connected()) return;
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Running() {
    if (served.valid()) {
      server->Shutdown(std::chrono::steady_clock::now() + 5s);
      served.wait();
    }
  }
  base::Status Stop(std::chrono::steady_clock::duration within = 10s) {
    base::Status st = server->Shutdown(std::chrono::steady_clock::now() + within);
    EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(served.get().ok());
    return st;
  }
};

TEST(ListenAddress, BracketsIPv6Hosts) {
  struct Case {
    const char* host;
    int64_t port;
    const char* want;
  };
  const Case cases[] = {
      {"::", 9091, "[::]:9091"},
      {"127.0.0.1", 9091, "127.0.0.1:9091"},
      {"0.0.0.0", 8080, "0.0.0.0:8080"},
      {"fe80::1%eth0", 1, "[fe80::1%eth0]:1"},
      {"[::1]", 9091, "[[::1]]:9091"},
      {"", 9091, ":9091"},
      {"localhost", 65535, "localhost:65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(ListenAddress(c.host, c.port), c.want) << c.host;
}

TEST(Server, AddressInUseIsAnError) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  testing::RouterFixture f;
  Server server(f.cfg, port, f.col, f.log);
  base::Status st = server.ListenAndServe();
  ::close(holder);
  ASSERT_FALSE(st.ok());
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(st.error().message, "listen tcp " + addr + ": bind: address already in use");
  auto lines = f.logs.Snapshot();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("level=INFO msg=\"starting agent\" addr=" + addr), std::string::npos)
      << lines[0];
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 1s).ok());
}

TEST(Server, UnusableHostsAreErrors) {
  // Only hosts that fail without asking a name server: tests stay off the network.
  for (const char* host : {"[::1]", "::1::2", "300.1.1.1:"}) {
    testing::RouterFixture f;
    f.cfg->ListenHost = host;
    Server server(f.cfg, freePort(), f.col, f.log);
    base::Status st = server.ListenAndServe();
    ASSERT_FALSE(st.ok()) << host;
    EXPECT_EQ(st.error().message.rfind("listen tcp", 0), 0U) << st.error().message;
  }
}

TEST(Server, KeepsConnectionsAliveAndAnswersHeadWithoutBody) {
  Running s;
  Client c(s.port);
  ASSERT_TRUE(c.Connected());
  c.Send(kHealth);
  Client::Answer first = c.Read();
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.headers.count("date"));
  EXPECT_EQ(first.headers["content-length"], std::to_string(first.body.size()));

  c.Send("HEAD /v1/status HTTP/1.1\r\nHost: t\r\n\r\n");
  Client::Answer head = c.Read(true);
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_NE(head.headers["content-length"], "0");

  // Two requests in one write: both answered, in order.
  c.Send(std::string("GET /nope HTTP/1.1\r\nHost: t\r\n\r\n") + kHealth);
  EXPECT_EQ(c.Read().status, 404);
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_TRUE(s.Stop().ok());
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(Server, AKeptAliveConnectionReadsRequestsOfAnySizeAndNumberPerWrite) {
  // A waiting connection reads with a small buffer: a request longer than that, one that
  // arrives in pieces across it, and many in one write must all be read whole and in order.
  Running s;
  Client c(s.port);
  ASSERT_TRUE(c.Connected());
  c.Send(kHealth);
  ASSERT_EQ(c.Read().status, 200);
  const std::string longHead =
      "GET /nope HTTP/1.1\r\nHost: t\r\nX-Filler: " + std::string(3000, 'x') + "\r\n\r\n";
  c.Send(longHead);
  EXPECT_EQ(c.Read().status, 404);
  for (std::size_t cut : {1, 200, 255, 256, 257, 300}) {
    c.Send(longHead.substr(0, cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.Send(longHead.substr(cut));
    EXPECT_EQ(c.Read().status, 404) << "cut at " << cut;
  }
  std::string batch;
  for (int i = 0; i < 20; ++i)
    batch += i % 2 == 0 ? kHealth : "GET /nope HTTP/1.1\r\nHost: t\r\n\r\n";
  c.Send(batch);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(c.Read().status, i % 2 == 0 ? 200 : 404) << i;
}

TEST(Server, RequestsItCannotReadAreRefused) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"oversized header",
       "GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431},
      {"one field longer than a field may be",
       "GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70 << 10, 'a') + "\r\n\r\n", 431},
      {"body over the limit", "POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 1048577\r\n\r\n",
       413},
      {"not http", "HELLO\r\n\r\n", 400},
      {"bad header line", "GET /health HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"bad escape", "GET /v1/%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
  };
  Running s;
  for (const auto& c : cases) {
    Client client(s.port);
    client.Send(c.request);
    Client::Answer a = client.Read();
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.headers["connection"], "close") << c.name;
    EXPECT_TRUE(client.ClosedByServer()) << c.name;

    Client next(s.port);
    next.Send(kHealth);
    EXPECT_EQ(next.Read().status, 200) << c.name << ": still serving";
  }
  for (const auto& line : s.f.logs.Snapshot()) {
    EXPECT_EQ(line.find("level=ERROR"), std::string::npos) << "a client's fault logged: " << line;
  }
}

// Waits until the server counts `n` open connections; false after 5 s.
bool waitOpen(const Server& server, std::size_t n) {
  for (int i = 0; i < 500; ++i) {
    if (server.OpenConnections() == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool waitIdle(const Server& server, std::size_t n) {
  for (int i = 0; i < 500; ++i) {
    if (server.IdleConnections() == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Returns once the readiness probes' connections are accepted and gone: one request is
// served after them, then the count drops to zero.
void settle(Running& s) {
  {
    Client before(s.port);
    before.Send(kHealth);
    ASSERT_EQ(before.Read().status, 200);
  }
  ASSERT_TRUE(waitOpen(*s.server, 0));
}

TEST(Server, AcceptLoopGoesOnAfterAFaultInAcceptHandling) {
  // The log interval decides how many of three faults are written, whatever the clock says.
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration logEvery;
    int wantLines;
  } cases[] = {
      {"three faults within the interval: one line", 1h, 1},
      {"no interval: a line each", 0s, 3},
  };
  for (const auto& c : cases) {
    std::atomic<int> failures{0};
    ServerTuning tuning;
    tuning.faultLogEvery = c.logEvery;
    tuning.onAccept = [&failures] {
      if (failures.load() > 0) {
        failures.fetch_sub(1);
        throw std::runtime_error("injected fault");
      }
    };
    Running s("127.0.0.1", std::move(tuning));
    settle(s);
    failures = 3;
    for (int i = 0; i < 3; ++i) {
      Client turnedAway(s.port);
      turnedAway.Send(kHealth);
      EXPECT_EQ(turnedAway.Read().status, 0) << c.name << ": connection " << i << " was served";
    }
    Client ok(s.port);
    ok.Send(kHealth);
    EXPECT_EQ(ok.Read().status, 200) << c.name;

    int logged = 0;
    for (const auto& line : s.f.logs.Snapshot()) {
      if (line.find("msg=\"accept failed\"") == std::string::npos) continue;
      ++logged;
      EXPECT_NE(line.find("level=ERROR"), std::string::npos) << line;
      EXPECT_NE(line.find("error=\"injected fault\""), std::string::npos) << line;
    }
    EXPECT_EQ(logged, c.wantLines) << c.name;
  }
}

TEST(Server, AtTheCapTheLongestIdleConnectionMakesRoom) {
  ServerTuning tuning;
  tuning.maxConnections = 3;
  Running s("127.0.0.1", std::move(tuning));
  settle(s);
  std::vector<std::unique_ptr<Client>> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(std::make_unique<Client>(s.port));
    kept.back()->Send(kHealth);
    ASSERT_EQ(kept.back()->Read().status, 200);
    // The client has the answer before the server's write completes and files the
    // connection as idle: wait for that, so the three are idle in the order used.
    ASSERT_TRUE(waitIdle(*s.server, kept.size()));
  }
  ASSERT_TRUE(waitOpen(*s.server, 3));

  Client newcomer(s.port);
  newcomer.Send(kHealth);
  EXPECT_EQ(newcomer.Read().status, 200);
  EXPECT_TRUE(kept[0]->ClosedByServer()) << "the longest idle stays open";
  kept[1]->Send(kHealth);
  EXPECT_EQ(kept[1]->Read().status, 200) << "a more recent idle one was closed";
  EXPECT_TRUE(waitOpen(*s.server, 3));
}

TEST(Server, AtTheCapWithNoneIdleTheNewcomerIsClosed) {
  ServerTuning tuning;
  tuning.maxConnections = 2;
  Running s("127.0.0.1", std::move(tuning));
  settle(s);
  // Connections in the middle of a request are not idle.
  Client a(s.port);
  Client b(s.port);
  a.Send("GET /health HTTP/1.1\r\n");
  b.Send("GET /health HTTP/1.1\r\n");
  ASSERT_TRUE(waitOpen(*s.server, 2));

  Client newcomer(s.port);
  newcomer.Send(kHealth);
  EXPECT_EQ(newcomer.Read().status, 0);
  a.Send("Host: t\r\n\r\n");
  b.Send("Host: t\r\n\r\n");
  EXPECT_EQ(a.Read().status, 200);
  EXPECT_EQ(b.Read().status, 200);
}

// Limits in milliseconds for the one under test and an hour for the others, so only the
// one under test can end the connection while a test waits (up to 20 s) for the close.
ServerTuning shortLimit(std::chrono::steady_clock::duration Limits::*limit) {
  ServerTuning tuning;
  tuning.limits.readHeader = 1h;
  tuning.limits.read = 1h;
  tuning.limits.write = 1h;
  tuning.limits.idle = 1h;
  tuning.limits.*limit = 200ms;
  tuning.sweepEvery = 20ms;
  return tuning;
}

TEST(ServerLimits, AKeptAliveConnectionIsClosedAfterTheIdleLimit) {
  Running s("127.0.0.1", shortLimit(&Limits::idle));
  Client c(s.port);
  c.Send(kHealth);
  ASSERT_EQ(c.Read().status, 200);
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(ServerLimits, ASilentNewConnectionIsClosedAtTheHeaderLimit) {
  Running s("127.0.0.1", shortLimit(&Limits::readHeader));
  Client c(s.port);
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(ServerLimits, TricklingTheHeadDoesNotPostponeTheHeaderLimit) {
  Running s("127.0.0.1", shortLimit(&Limits::readHeader));
  Client c(s.port);
  c.Send("GET /health HTTP/1.1\r\nHost: t\r\n");
  // A field every 20 ms, each well inside the limit: only a limit on the whole head ends
  // this. Bounded at 1000 fields (20 s) so a broken limit fails instead of hanging.
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = c.SendAll("X-Slow: " + std::to_string(i) + "\r\n") != 0 || c.ServerSpokeWithin(20);
  }
  EXPECT_TRUE(ended) << "still open after trickling for 20 s";
  EXPECT_TRUE(c.EndedByServer());
  EXPECT_EQ(c.Read().status, 0) << "no answer to a head that never ended";
}

// A key pair for 127.0.0.1 written to a fresh directory and loaded as a server context.
std::shared_ptr<tls::Context> loopbackTlsContext() {
  char dir[] = "/tmp/tarnwick-server-test-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return nullptr;
  auto pair = tls::GenerateSelfSigned({"localhost", {"localhost"}, {"127.0.0.1"}},
                                      std::chrono::system_clock::now());
  if (!pair.ok()) return nullptr;
  auto files = tls::WritePair(std::string(dir) + "/tls", *pair);
  if (!files.ok()) return nullptr;
  auto ctx = tls::LoadServerContext(files->certFile, files->keyFile);
  std::filesystem::remove_all(dir);
  return ctx.ok() ? *ctx : nullptr;
}

TEST(ServerLimits, OverTlsASilentClientIsClosedAtTheHeaderLimitBeforeOrAfterItsHandshake) {
  auto context = loopbackTlsContext();
  ASSERT_TRUE(context);
  // Long enough for a handshake on a busy machine; the limit runs from the accept.
  ServerTuning tuning = shortLimit(&Limits::readHeader);
  tuning.limits.readHeader = 3s;
  Running s("127.0.0.1", std::move(tuning), std::move(context));
  Client silent(s.port);
  Client c(s.port);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientContext(SSL_CTX_new(TLS_client_method()),
                                                                  SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(clientContext.get()), SSL_free);
  SSL_set_fd(ssl.get(), c.Fd());
  ASSERT_EQ(SSL_connect(ssl.get()), 1) << "handshake failed";
  // Then nothing: the server's session tickets, if any, and its close.
  EXPECT_TRUE(c.EndedByServer());
  EXPECT_TRUE(silent.EndedByServer()) << "a client that never began its handshake stays";
}

TEST(ServerLimits, ABodyThatStopsArrivingIsCutAtTheReadLimit) {
  Running s("127.0.0.1", shortLimit(&Limits::read));
  Client c(s.port);
  c.Send("POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789");
  EXPECT_TRUE(c.EndedByServer());
  EXPECT_EQ(c.Read().status, 0);
}

TEST(ServerLimits, AClientThatReadsNoAnswersIsCutAtTheWriteLimit) {
  Running s("127.0.0.1", shortLimit(&Limits::write));
  settle(s);
  Client c(AF_INET, "127.0.0.1", s.port, 4096);
  ASSERT_TRUE(c.Connected());
  // Requests pipelined and their answers never read: the server's writes back up until
  // the write limit cuts the connection, which fails the sending here. Without the limit
  // the send would give up after 20 s with EAGAIN.
  std::string batch;
  for (int i = 0; i < 200; ++i) batch += kHealth;
  int err = 0;
  for (int i = 0; i < 100000 && err == 0; ++i) err = c.SendAll(batch);
  EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << std::strerror(err);
  EXPECT_TRUE(waitOpen(*s.server, 0));
}

TEST(ServerLimits, TheSweepReachesAnIdleConnectionBehindOneWhoseRequestBegan) {
  // Kept-alive connections wait in the order they went idle, and the sweep stops at the
  // first that has not expired. One whose next request began must leave that order, or
  // its long header limit would hide the expired ones behind it.
  ServerTuning tuning = shortLimit(&Limits::idle);
  tuning.limits.idle = 2s;  // room for the first client to start its request in time
  Running s("127.0.0.1", std::move(tuning));
  settle(s);
  Client first(s.port);
  first.Send(kHealth);
  ASSERT_EQ(first.Read().status, 200);
  ASSERT_TRUE(waitIdle(*s.server, 1));
  Client second(s.port);
  second.Send(kHealth);
  ASSERT_EQ(second.Read().status, 200);
  ASSERT_TRUE(waitIdle(*s.server, 2));
  first.Send("GET /health HTTP/1.1\r\n");
  ASSERT_TRUE(waitIdle(*s.server, 1));

  EXPECT_TRUE(second.ClosedByServer());
  first.Send("Host: t\r\n\r\n");
  EXPECT_EQ(first.Read().status, 200) << "the connection whose request began was closed";
}

TEST(ServerLimits, AcceptingResumesAfterTheProcessRanOutOfDescriptors) {
  Running s;
  settle(s);
  // Made while descriptors are left, connected once they are gone.
  auto waiting = Client::Unconnected();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> spare;
  {
    // Every descriptor below a lowered limit taken: the server's accept fails with EMFILE.
    rlimit low = saved;
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    low.rlim_cur = static_cast<rlim_t>(probe) + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    spare.push_back(probe);
    for (int fd; (fd = ::dup(probe)) >= 0;) spare.push_back(fd);
  }
  const bool connected = waiting->Connect(s.port);
  // Accepts fail until descriptors come back; the first failure is logged.
  bool logged = false;
  for (int i = 0; i < 2000 && !logged; ++i) {
    for (const auto& line : s.f.logs.Snapshot()) {
      logged = logged || line.find("msg=\"accept failed\" error=\"too many open files\"") !=
                             std::string::npos;
    }
    if (!logged) std::this_thread::sleep_for(10ms);
  }
  for (int fd : spare) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(logged) << "no accept failure logged";

  waiting->Send(kHealth);
  EXPECT_EQ(waiting->Read().status, 200) << "accepting stopped after running out of descriptors";
}

TEST(ServerLimits, MemoryIsHandedBackWhenABurstOfConnectionsEnds) {
  std::atomic<int> releases{0};
  ServerTuning tuning;
  tuning.sweepEvery = 20ms;
  tuning.releaseMemory = [&releases] { ++releases; };
  Running s("127.0.0.1", std::move(tuning));
  settle(s);
  ASSERT_EQ(releases.load(), 0) << "a few connections hand nothing back";
  {
    std::vector<std::unique_ptr<Client>> burst;
    for (int i = 0; i < 8; ++i) {
      burst.push_back(std::make_unique<Client>(s.port));
      burst.back()->Send(kHealth);
      ASSERT_EQ(burst.back()->Read().status, 200);
    }
    ASSERT_TRUE(waitOpen(*s.server, 8));
  }
  ASSERT_TRUE(waitOpen(*s.server, 0));
  for (int i = 0; i < 2000 && releases.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(releases.load(), 1);
}

TEST(Server, ListensOnBothFamiliesForTheIPv6Wildcard) {
  Running s("::");
  Client v4(AF_INET, "127.0.0.1", s.port);
  Client v6(AF_INET6, "::1", s.port);
  if (!v6.Connected()) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(v4.Connected());
  v4.Send(kHealth);
  v6.Send(kHealth);
  EXPECT_EQ(v4.Read().status, 200);
  EXPECT_EQ(v6.Read().status, 200);
}

// True once the listener refuses new connections, which it does only after shutdown began;
// false after 20 s.
bool waitRefused(int port) {
  for (int i = 0; i < 2000; ++i) {
    Client probe(port);
    if (!probe.Connected()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Server, ShutdownLetsARequestInProgressFinish) {
  Running s;
  settle(s);
  Client c(s.port);
  c.Send("GET /health HTTP/1.1\r\nHost: t\r\n");
  ASSERT_TRUE(waitOpen(*s.server, 1));
  auto stopping = std::async(std::launch::async, [&] { return s.Stop(); });
  // Shutdown has begun and must wait for the rest of the request.
  ASSERT_TRUE(waitRefused(s.port));
  c.Send("\r\n");
  Client::Answer a = c.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["connection"], "close");
  EXPECT_TRUE(stopping.get().ok());
}

TEST(Server, ShutdownDeadlineEndsStuckRequests) {
  Running s;
  settle(s);
  Client c(s.port);
  c.Send("GET /health HTTP/1.1\r\nHost: t\r\n");
  ASSERT_TRUE(waitOpen(*s.server, 1));
  base::Status st = s.Stop(300ms);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "context deadline exceeded");
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(Server, ShutdownBeforeServingReturnsAtOnce) {
  testing::RouterFixture f;
  Server server(f.cfg, freePort(), f.col, f.log);
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 1s).ok());
  EXPECT_TRUE(server.ListenAndServe().ok());
}

TEST(ConnectionCap, LeavesRoomForTheReserveAndWhatTheCollectorHolds) {
  struct Case {
    const char* name;
    std::size_t soft, open, held, want;
  } cases[] = {
      {"large limit", 524288, 12, 1536, 522676},
      {"the collector's files come off the cap", 1024, 10, 128, 822},
      {"nothing held", 256, 10, 0, 182},
      {"a crowded low limit keeps half of what is not held", 256, 150, 32, 112},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionCap(c.soft, c.open, c.held), c.want) << c.name;
}

}  // namespace
}  // namespace tarnwick::api
