/*
 * Runs a Listener on loopback and checks over HTTP what /metrics, /healthz and /readyz answer. The
 * fixture owns the registry, the health state and a settable clock, and the listener reads them
 * through pointers and a callback, so a test changes state or time between two requests and
 * expects the next answer to follow. Start has to run before a request can be made, because it
 * creates both the listener and the client. Other tests cover shutdown, a taken port and the
 * splitting of address strings.
 */
#include "monitor/listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "monitor/exposition.h"

namespace marlit::monitor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ListenerTest : public ::testing::Test {
 protected:
  void Start(std::function<errors::Status(std::chrono::milliseconds)> ping = {},
             std::function<std::string()> credentials = {}) {
    // Port 0 lets the kernel pick a free port, so the client has to take the real one from the
    // listener. The clock callback captures the fixture and is read while requests are served on
    // another thread, hence the atomic.
    auto l = Listener::Start(
        {.address = "127.0.0.1:0",
         .ping = std::move(ping),
         .credentials = std::move(credentials),
         .registry = registry_.get(),
         .health = &health_,
         .now = [this] { return Clock::time_point(Clock::duration(now_.load())); }});
    ASSERT_TRUE(l.ok()) << l.error().message();
    listener_ = std::move(*l);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", listener_->port());
    client_->set_connection_timeout(5s);
    client_->set_read_timeout(5s);
  }

  // A status of 0 means that no HTTP answer came at all, for example on a refused connection or a
  // timeout.
  struct Answer {
    int status = 0;
    std::string body;
    std::string content_type;
  };
  Answer Get(const std::string& path) {
    auto res = client_->Get(path);
    if (!res) return {};
    return {res->status, res->body, res->get_header_value("Content-Type")};
  }
  // Stores a nanosecond count that the clock callback reads back as raw Clock ticks, so Clock has
  // to tick in nanoseconds for the two to agree.
  void At(std::chrono::seconds t) { now_ = std::chrono::nanoseconds(t).count(); }
  // Throws when the body is not JSON or has no "reason", so it suits failure answers only; the
  // ready answer is plain "ok\n".
  static std::string Reason(const Answer& a) {
    return nlohmann::json::parse(a.body).at("reason").get<std::string>();
  }

  std::unique_ptr<Registry> registry_ = std::make_unique<Registry>();
  Health health_;
  std::atomic<Clock::rep> now_{std::chrono::nanoseconds(1000s).count()};
  // Declared after the registry, health and clock it uses: members are destroyed in reverse order,
  // so the listener goes before what it points to.
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ListenerTest, MetricsInTheTextFormat) {
  Start();
  // Added after the start, so the scrape has to read the live registry and not a copy taken by
  // Start.
  registry_->jobs_completed.Add(3);
  const Answer a = Get("/metrics");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, kExpositionContentType);
  // The newlines on both sides pin a whole line: a comment line that holds the name does not
  // match, nor does a value such as 30.
  EXPECT_THAT(a.body, HasSubstr("\nmarlit_jobs_completed_total 3\n"));
  EXPECT_THAT(a.body, HasSubstr("\nprocess_open_fds "));
  EXPECT_EQ(Get("/nothing").status, 404);
  EXPECT_THAT(listener_->address(), StartsWith("127.0.0.1:"));
}

// A kept connection would make the listener poll it every few milliseconds until the next scrape;
// each answer closes its connection instead.
TEST_F(ListenerTest, EachAnswerClosesItsConnection) {
  Start();
  // A bare socket shows who ends the connection, which an HTTP client would hide.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(listener_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval limit{.tv_sec = 3, .tv_usec = 0};  // below the library's 5 s keep-alive
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // HTTP/1.1 keeps connections open by default and this request does not ask for a close, so the
  // end of stream has to be the server's decision.
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: probe\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  // Saved before close(), which may overwrite errno. If the server kept the connection, recv would
  // time out with -1; an orderly close gives 0.
  const int err = errno;
  ::close(fd);
  EXPECT_EQ(n, 0) << "no end of stream: " << std::strerror(err);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
}

TEST_F(ListenerTest, LivenessFollowsThePollLoop) {
  At(1000s);
  Start();  // arms the window at 1000 s
  // 59 s after arming is still alive and 61 s is not, so the two requests bracket the limit.
  At(1059s);
  EXPECT_EQ(Get("/healthz").status, 200);
  At(1061s);
  Answer a = Get("/healthz");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(Reason(a), "the job worker's poll loop last ran 61 s ago");
  // One second before the current 1061 s, so a single sign of life is enough to recover.
  health_.PollLoopAlive(Clock::time_point(1060s));
  EXPECT_EQ(Get("/healthz").status, 200);
  // Liveness does not care about shutting down: the worker is still draining its jobs.
  listener_->Stopping();
  EXPECT_EQ(Get("/healthz").status, 200);
}

TEST_F(ListenerTest, ReadinessNeedsTheGatewayAndRedis) {
  // Atomic because the ping callback runs on the listener's side while the test thread reads and
  // changes these.
  std::atomic<int> pings{0};
  std::atomic<bool> redis_up{true};
  std::atomic<std::int64_t> asked_ms{0};
  Start([&](std::chrono::milliseconds timeout) -> errors::Status {
    ++pings;
    asked_ms = timeout.count();
    if (!redis_up) return errors::Error("dial tcp 127.0.0.1:6379: connection refused");
    return errors::Ok();
  });
  Answer a = Get("/readyz");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(Reason(a), "no activation request has reached the gateway yet");
  EXPECT_EQ(pings, 0);  // the gateway decides first

  // 10 s before the fixture's starting time of 1000 s, so recent enough; only now does the probe
  // go on to ping Redis.
  health_.GatewayReached(Clock::time_point(990s));
  a = Get("/readyz");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "ok\n");
  EXPECT_EQ(pings, 1);
  EXPECT_EQ(asked_ms, 800);

  redis_up = false;
  a = Get("/readyz");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(Reason(a), "Redis did not answer PING: dial tcp 127.0.0.1:6379: connection refused");
  EXPECT_EQ(a.body.find('\n'), a.body.size() - 1);  // one line
  // The gauge tells what the probe would answer.
  EXPECT_NE(Get("/metrics").body.find("\nmarlit_ready 0\n"), std::string::npos);
  // The clock has not moved since the failure, so a gauge of 1 shows that Redis is asked again for
  // each scrape and the failed ping is not remembered.
  redis_up = true;
  EXPECT_NE(Get("/metrics").body.find("\nmarlit_ready 1\n"), std::string::npos);

  redis_up = true;
  // 1021 - 990 = 31 s since the gateway was reached, with no job in flight to excuse the silence.
  At(1021s);
  a = Get("/readyz");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(Reason(a), "the last activation request reached the gateway 31 s ago");

  health_.GatewayReached(Clock::time_point(1020s));
  EXPECT_EQ(Get("/readyz").status, 200);
  // Gateway and Redis are both fine here, so the 503 comes from the shutdown alone.
  listener_->Stopping();
  a = Get("/readyz");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(Reason(a), "shutting down");
  EXPECT_NE(Get("/metrics").body.find("\nmarlit_ready 0\n"), std::string::npos);
}

TEST_F(ListenerTest, ReadinessNamesAMissingAccessTokenBeforeTheGateway) {
  std::mutex mu;
  std::string missing = "no access token for the gateway: HTTP 401, invalid_client";
  // The ping is left empty, and readiness can still become 200 without it. The credentials
  // callback returns the reason a token is missing, or an empty string when there is none; the
  // mutex guards that string against the serving thread.
  Start({}, [&] {
    std::lock_guard lock(mu);
    return missing;
  });
  // Both faults hold at once, so the first answer shows that the token is named before the
  // gateway. Once the token text is cleared, the failure shows as 1000 - 995 = 5 s ago.
  health_.GatewayFailed(Clock::time_point(995s));
  Answer a = Get("/readyz");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(Reason(a), "no access token for the gateway: HTTP 401, invalid_client");
  {
    std::lock_guard lock(mu);
    missing.clear();
  }
  a = Get("/readyz");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(Reason(a), "activation requests have not reached the gateway; the last failed 5 s ago");
  health_.GatewayReached(Clock::time_point(999s));
  EXPECT_EQ(Get("/readyz").status, 200);
  {
    std::lock_guard lock(mu);
    // The token is missing again, yet the answer below is the shutdown: stopping outranks the
    // token, which outranks the gateway.
    missing = "no access token for the gateway yet";
  }
  listener_->Stopping();
  EXPECT_EQ(Reason(Get("/readyz")), "shutting down");
}

TEST_F(ListenerTest, StopEndsServingAndIsIdempotent) {
  Start();
  EXPECT_EQ(Get("/healthz").status, 200);
  listener_->Stop();
  listener_->Stop();
  // port() is still asked after Stop, and the number has to be the old one for the refused request
  // to mean anything.
  httplib::Client fresh("127.0.0.1", listener_->port());
  fresh.set_connection_timeout(2s);
  EXPECT_FALSE(fresh.Get("/healthz"));
}

TEST_F(ListenerTest, TakenPortAndBadAddressesAreErrors) {
  Start();
  // address() holds the port really bound, not the 0 that was asked for, so this second listener
  // collides with the first.
  auto again = Listener::Start({.address = listener_->address()});
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().message(),
              StartsWith("monitor: cannot listen on " + listener_->address() + ": "));

  // An empty host means all IPv4 interfaces, brackets around an IPv6 host are stripped, and ports
  // run from 0 to 65535. A missing, negative or too large port is refused, as are trailing
  // characters such as the "x" in "80x".
  struct Case {
    const char* address;
    const char* host;  // nullptr: refused
    int port;
  } cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464},
      {":9464", "0.0.0.0", 9464},
      {"[::1]:0", "::1", 0},
      {"localhost:65535", "localhost", 65535},
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {"127.0.0.1:80x", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto split = SplitAddress(c.address);
    if (c.host == nullptr) {
      EXPECT_FALSE(split.ok()) << c.address;
      continue;
    }
    ASSERT_TRUE(split.ok()) << c.address << ": " << split.error().message();
    EXPECT_EQ(split->first, c.host) << c.address;
    EXPECT_EQ(split->second, c.port) << c.address;
  }
}

}  // namespace
}  // namespace marlit::monitor
