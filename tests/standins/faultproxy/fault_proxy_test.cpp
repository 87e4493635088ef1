#include "standins/faultproxy/fault_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "standins/faultproxy/admin_http.h"
#include "standins/faultproxy/process.h"
#include "support/redis_server.h"

namespace marlit::standins::faultproxy {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  const auto end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A TCP peer that sends back what it reads, closes its writing half on end of input, and counts
// how each connection ended.
class EchoPeer {
 public:
  EchoPeer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 16);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~EchoPeer() {
    stop_ = true;
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : handlers_) t.join();
    close(listener_);
  }

  int port() const { return port_; }
  std::atomic<int> accepted{0};
  std::atomic<int> eofs{0};
  std::atomic<int> resets{0};
  std::atomic<std::size_t> received{0};

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted;
      std::lock_guard lock(mu_);
      handlers_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    char buf[16384];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0) {
        ++eofs;
        shutdown(fd, SHUT_WR);
        break;
      }
      if (n < 0) {
        if (errno == ECONNRESET) ++resets;
        break;
      }
      received += static_cast<std::size_t>(n);
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = send(fd, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) break;
        off += w;
      }
    }
    close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> handlers_;
};

// -1 with errno set when the connection is refused.
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

void SendAll(int fd, const std::string& data) {
  for (std::size_t off = 0; off < data.size();) {
    const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    off += static_cast<std::size_t>(n);
  }
}

enum class Outcome { kData, kEof, kReset, kNothing };

struct ReadResult {
  Outcome outcome = Outcome::kNothing;
  std::string data;
};

// Reads until `want` bytes came, the stream ended or failed, or `timeout` passed.
ReadResult Read(int fd, std::size_t want, std::chrono::milliseconds timeout = 5s) {
  ReadResult r;
  const auto end = Clock::now() + timeout;
  char buf[16384];
  while (r.data.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) {
      r.outcome = Outcome::kEof;
      return r;
    }
    if (n < 0) {
      r.outcome = errno == ECONNRESET ? Outcome::kReset : Outcome::kNothing;
      return r;
    }
    r.data.append(buf, static_cast<std::size_t>(n));
  }
  r.outcome = r.data.empty() ? Outcome::kNothing : Outcome::kData;
  return r;
}

std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  return s;
}

class FaultProxyTest : public ::testing::Test {
 protected:
  void StartProxy(ProxyOptions options = {}) {
    options.upstream_port = peer_.port();
    if (options.seed == 0) options.seed = 7;
    auto proxy = FaultProxy::Start(options);
    ASSERT_TRUE(proxy.ok()) << proxy.error().message();
    proxy_ = std::move(*proxy);
  }
  int ConnectProxy() {
    const int fd = Connect(proxy_->port());
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    if (proxy_) proxy_->Stop();
  }

  EchoPeer peer_;
  std::unique_ptr<FaultProxy> proxy_;
  std::vector<int> fds_;
};

TEST_F(FaultProxyTest, PassesAMegabyteUnchangedThroughASmallBufferAndPassesOnTheEnd) {
  StartProxy({.buffer_cap = 4096});
  const int fd = ConnectProxy();
  const std::string data = Pattern(1 << 20);
  std::thread writer([&] { SendAll(fd, data); });
  const ReadResult echoed = Read(fd, data.size(), 20s);
  writer.join();
  ASSERT_EQ(echoed.data.size(), data.size());
  EXPECT_TRUE(echoed.data == data);
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(Read(fd, 1).outcome, Outcome::kEof);
  EXPECT_TRUE(WaitFor([&] { return peer_.eofs == 1; }));
  EXPECT_TRUE(WaitFor([&] { return proxy_->Stats().live == 0; }));
  EXPECT_EQ(proxy_->Stats().bytes_up, data.size());
  EXPECT_EQ(proxy_->Stats().bytes_down, data.size());
}

TEST_F(FaultProxyTest, LatencyWithJitterDelaysBothWaysAndKeepsTheOrder) {
  StartProxy();
  ASSERT_TRUE(proxy_->SetFaults({.latency = 100ms, .jitter = 50ms}));
  const int fd = ConnectProxy();
  std::string sent;
  const auto start = Clock::now();
  for (int i = 0; i < 100; ++i) {
    const std::string piece = std::to_string(i) + ",";
    SendAll(fd, piece);
    sent += piece;
    std::this_thread::sleep_for(1ms);  // separate chunks, each with its own jitter
  }
  const ReadResult first = Read(fd, 1);
  const auto round_trip = Clock::now() - start;
  const ReadResult rest = Read(fd, sent.size() - first.data.size());
  EXPECT_EQ(first.data + rest.data, sent);
  // Each way takes at least latency - jitter.
  EXPECT_GE(round_trip, 100ms);
}

TEST_F(FaultProxyTest, BandwidthLimitPacesEachDirection) {
  StartProxy();
  ASSERT_TRUE(proxy_->SetFaults({.bandwidth = 64 * 1024}));
  const int fd = ConnectProxy();
  const std::string data = Pattern(64 * 1024);
  const auto start = Clock::now();
  std::thread writer([&] { SendAll(fd, data); });
  const ReadResult echoed = Read(fd, data.size(), 20s);
  writer.join();
  EXPECT_TRUE(echoed.data == data);
  // 64 KiB at 64 KiB/s, less the first burst of a twentieth of a second.
  EXPECT_GE(Clock::now() - start, 900ms);
}

TEST_F(FaultProxyTest, StallAcceptsButForwardsNothingUntilItEnds) {
  StartProxy();
  const int before = ConnectProxy();
  ASSERT_TRUE(proxy_->SetFaults({.stall = true}));
  const int during = ConnectProxy();
  ASSERT_GE(during, 0);
  SendAll(before, "ping");
  SendAll(during, "pong");
  EXPECT_EQ(Read(before, 4, 300ms).outcome, Outcome::kNothing);
  EXPECT_EQ(peer_.received, 0u);
  ASSERT_TRUE(proxy_->SetFaults({}));
  EXPECT_EQ(Read(before, 4).data, "ping");
  EXPECT_EQ(Read(during, 4).data, "pong");
}

TEST_F(FaultProxyTest, ResetEndsEveryLiveConnectionOnBothSides) {
  StartProxy();
  const int a = ConnectProxy();
  const int b = ConnectProxy();
  SendAll(a, "x");
  SendAll(b, "y");
  ASSERT_EQ(Read(a, 1).data, "x");
  ASSERT_EQ(Read(b, 1).data, "y");
  EXPECT_EQ(proxy_->ResetConnections(), 2);
  EXPECT_EQ(Read(a, 1).outcome, Outcome::kReset);
  EXPECT_EQ(Read(b, 1).outcome, Outcome::kReset);
  EXPECT_TRUE(WaitFor([&] { return peer_.resets == 2; }));
  EXPECT_EQ(proxy_->Stats().resets, 2u);
  const int after = ConnectProxy();
  SendAll(after, "z");
  EXPECT_EQ(Read(after, 1).data, "z");
}

TEST_F(FaultProxyTest, RefusalTurnsNewConnectionsAwayAndKeepsLiveOnes) {
  StartProxy();
  const int live = ConnectProxy();
  ASSERT_TRUE(WaitFor([&] { return peer_.accepted == 1; }));
  ASSERT_TRUE(proxy_->SetFaults({.refuse = true}));
  EXPECT_EQ(Connect(proxy_->port()), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  SendAll(live, "still");
  EXPECT_EQ(Read(live, 5).data, "still");
  ASSERT_TRUE(proxy_->SetFaults({}));
  const int again = ConnectProxy();
  SendAll(again, "back");
  EXPECT_EQ(Read(again, 4).data, "back");
}

struct CutCase {
  const char* name;
  Direction cut;
  std::size_t peer_receives;  // of the 3 bytes sent
};

class CutTest : public FaultProxyTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutTest, DropsOneDirectionThenResetsTheDamagedConnection) {
  StartProxy();
  const int fd = ConnectProxy();
  const int untouched = ConnectProxy();
  ASSERT_TRUE(proxy_->SetFaults({.cut = GetParam().cut}));
  SendAll(fd, "abc");
  ASSERT_TRUE(WaitFor([&] {
    const auto s = proxy_->Stats();
    return s.dropped_up + s.dropped_down == 3;
  }));
  EXPECT_EQ(peer_.received, GetParam().peer_receives);
  EXPECT_EQ(Read(fd, 1, 100ms).outcome, Outcome::kNothing);
  ASSERT_TRUE(proxy_->SetFaults({}));
  EXPECT_EQ(Read(fd, 1).outcome, Outcome::kReset);
  SendAll(untouched, "ok");
  EXPECT_EQ(Read(untouched, 2).data, "ok");
  EXPECT_EQ(proxy_->Stats().resets, 1u);
}

INSTANTIATE_TEST_SUITE_P(Directions, CutTest,
                         ::testing::Values(CutCase{"Up", Direction::kUp, 0},
                                           CutCase{"Down", Direction::kDown, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultProxyTest, ConnectionsOverTheCapAreClosedAtOnce) {
  StartProxy({.max_connections = 2});
  ConnectProxy();
  ConnectProxy();
  const int third = ConnectProxy();
  const Outcome outcome = Read(third, 1).outcome;
  EXPECT_TRUE(outcome == Outcome::kReset || outcome == Outcome::kEof);
  EXPECT_EQ(proxy_->Stats().refused, 1u);
  EXPECT_EQ(proxy_->Stats().live, 2u);
}

struct ParseCase {
  const char* name;
  const char* body;
  bool ok;
};

class ParseFaultsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseFaultsTest, AcceptsTheKnownMembersOnly) {
  const auto faults = ParseFaults(json::parse(GetParam().body));
  EXPECT_EQ(faults.ok(), GetParam().ok) << (faults.ok() ? "" : faults.error().message());
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ParseFaultsTest,
    ::testing::Values(ParseCase{"Empty", "{}", true},
                      ParseCase{"All", R"({"latency_ms":200,"jitter_ms":50,"bandwidth_bps":1000,
                                "stall":true,"refuse":false,"cut":"down"})",
                                true},
                      ParseCase{"UnknownMember", R"({"latency":200})", false},
                      ParseCase{"NegativeLatency", R"({"latency_ms":-1})", false},
                      ParseCase{"FractionalLatency", R"({"latency_ms":1.5})", false},
                      ParseCase{"StallAsText", R"({"stall":"yes"})", false},
                      ParseCase{"CutSideways", R"({"cut":"sideways"})", false},
                      ParseCase{"NotAnObject", "[1]", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FaultProxyProcessTest, AdminSideSwitchesFaultsAndHttpAndRedisPassThrough) {
  httplib::Server web;
  web.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/octet-stream");
  });
  const int web_port = web.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { web.listen_after_bind(); });
  auto redis = support::RedisServer::Start();
  ASSERT_TRUE(redis.ok()) << redis.error().message();

  auto http_proxy = ProxyProcess::Spawn("127.0.0.1:" + std::to_string(web_port));
  ASSERT_TRUE(http_proxy.ok()) << http_proxy.error().message();
  auto redis_proxy = ProxyProcess::Spawn((*redis)->Address());
  ASSERT_TRUE(redis_proxy.ok()) << redis_proxy.error().message();

  httplib::Client admin("127.0.0.1", (*http_proxy)->admin_port());
  admin.set_read_timeout(10, 0);
  auto set = admin.Post("/faults", R"({"latency_ms": 30, "jitter_ms": 10})", "application/json");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200);
  auto got = admin.Get("/faults");
  ASSERT_TRUE(got);
  EXPECT_EQ(json::parse(got->body)["latency_ms"], 30);
  auto bad = admin.Post("/faults", R"({"cut": "sideways"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  httplib::Client via("127.0.0.1", (*http_proxy)->proxy_port());
  const std::string body = Pattern(300 * 1024);
  for (int i = 0; i < 3; ++i) {  // one kept connection, several requests
    auto res = via.Post("/echo", body, "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->body == body);
  }

  redisContext* ctx = redisConnect("127.0.0.1", (*redis_proxy)->proxy_port());
  ASSERT_TRUE(ctx != nullptr && ctx->err == 0);
  const std::string value = Pattern(200 * 1024);
  auto* reply = static_cast<redisReply*>(
      redisCommand(ctx, "SET big %b", value.data(), static_cast<std::size_t>(value.size())));
  ASSERT_NE(reply, nullptr);
  freeReplyObject(reply);
  reply = static_cast<redisReply*>(redisCommand(ctx, "GET big"));
  ASSERT_NE(reply, nullptr);
  EXPECT_TRUE(std::string(reply->str, reply->len) == value);
  freeReplyObject(reply);

  httplib::Client redis_admin("127.0.0.1", (*redis_proxy)->admin_port());
  auto reset = redis_admin.Post("/reset", "", "application/json");
  ASSERT_TRUE(reset);
  EXPECT_EQ(json::parse(reset->body)["reset"], 1);
  reply = static_cast<redisReply*>(redisCommand(ctx, "PING"));
  EXPECT_EQ(reply, nullptr);  // the connection was reset under it
  redisFree(ctx);
  auto stats = redis_admin.Get("/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(json::parse(stats->body)["resets"], 1);

  web.stop();
  serving.join();
}

}  // namespace
}  // namespace marlit::standins::faultproxy
