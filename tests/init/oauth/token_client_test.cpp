/*
 * Runs a TokenClient against a real HTTP or TLS server in the same process and checks the request
 * it sends and how each kind of answer or failure is classed. A test scripts the server through
 * Endpoint, builds a client with Client() and calls Fetch() with an abort flag. The server side
 * runs on its own threads, so what it records is shared under a mutex. Several tests also compare
 * the process-wide metrics before and after a fetch.
 */
#include "init/oauth/token_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "monitor/metrics.h"
#include "support/files.h"
#include "support/test_pki.h"

namespace marlit::init::oauth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// An HTTP(S) server on 127.0.0.1 that answers the token path as the test says.
class Endpoint {
 public:
  explicit Endpoint(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    server_->Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      // The script is copied under the lock and called after it is released. The one set by Hold()
      // takes the same mutex itself and would otherwise deadlock.
      std::function<void(httplib::Response&)> answer;
      {
        std::lock_guard lock(mu_);
        ++requests_;
        params_ = req.params;
        content_type_ = req.get_header_value("Content-Type");
        answer = answer_;
      }
      answer(res);
    });
    // Binding comes before the thread starts, so port_ is settled by the time Url() can be called.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    // Waits until the server reports that it is running, for at most 10 s.
    while (!server_->is_running() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ~Endpoint() {
    // Wakes a handler that is still held, so that stopping the server does not have to sit out its
    // wait. The join must come before the members go away, as the handler uses them.
    Release();
    server_->stop();
    thread_.join();
  }
  std::string Url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/token";
  }
  void Answer(std::function<void(httplib::Response&)> answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  // The next answers wait until Release (or the end of the test).
  void Hold() {
    Answer([this](httplib::Response& res) {
      std::unique_lock lock(mu_);
      // The wait gives up the mutex while it sleeps, so requests() and the other readers still
      // work during a held request. The limit of 20 s lies well above the 5 s within which tests
      // expect the client to return.
      cv_.wait_for(lock, 20s, [this] { return released_; });
      res.set_content("{}", "application/json");
    });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      // Nothing sets this back, so a Hold() after a Release() on the same server answers at once.
      released_ = true;
    }
    cv_.notify_all();
  }
  int requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::multimap<std::string, std::string> params() const {
    std::lock_guard lock(mu_);
    return params_;
  }
  std::string content_type() const {
    std::lock_guard lock(mu_);
    return content_type_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int requests_ = 0;
  std::multimap<std::string, std::string> params_;
  std::string content_type_;
  // Used until a test calls Answer(): a valid token that lasts 120 s.
  std::function<void(httplib::Response&)> answer_ = [](httplib::Response& res) {
    res.set_content(R"({"access_token":"tok-1","token_type":"Bearer","expires_in":120})",
                    "application/json");
  };
};

// The id and secret contain a space and the characters & = + / %, which would damage a form body
// if they were sent without escaping.
const Credentials kCredentials{.client_id = "marlit worker",
                               .client_secret = "s3cr&t=+/ %",
                               .audience = "zeebe.example.internal",
                               .scope = ""};

// Builds a client with the shared credentials. The tweak runs after the defaults are filled in and
// before New(), so what it sets wins. Checks are EXPECT because the function returns a value.
std::unique_ptr<TokenClient> Client(const std::string& url,
                                    const std::function<void(TokenClientOptions&)>& tweak = {}) {
  auto endpoint = ParseEndpoint(url);
  EXPECT_TRUE(endpoint.ok());
  TokenClientOptions o{.endpoint = *endpoint, .credentials = kCredentials};
  if (tweak) tweak(o);
  auto c = TokenClient::New(std::move(o));
  EXPECT_TRUE(c.ok()) << c.error().message();
  return std::move(*c);
}

// The counters belong to the whole process and other tests raise them too, so callers compare with
// an earlier reading and not with a fixed number.
std::uint64_t Counted(monitor::TokenOutcome o) {
  return monitor::Global().token_requests[static_cast<std::size_t>(o)].Value();
}

// An abort flag that stays false, for fetches meant to run to their end.
const std::atomic<bool> kGoOn{false};

// The server decodes the form, so equal parameters prove that the escaping was right. Comparing
// the whole map also rules out any extra field.
TEST(TokenClient, SendsTheClientCredentialsGrantAsAForm) {
  Endpoint server(std::make_unique<httplib::Server>());
  const auto before = Counted(monitor::TokenOutcome::kOk);
  const FetchResult r = Client(server.Url())->Fetch(kGoOn);
  ASSERT_EQ(r.outcome, FetchOutcome::kOk) << r.error;
  EXPECT_EQ(r.token.access_token, "tok-1");
  EXPECT_EQ(r.token.lifetime, 120s);
  EXPECT_EQ(server.content_type(), "application/x-www-form-urlencoded");
  const std::multimap<std::string, std::string> expected = {
      {"grant_type", "client_credentials"},
      {"client_id", "marlit worker"},
      {"client_secret", "s3cr&t=+/ %"},
      {"audience", "zeebe.example.internal"}};  // no scope: none was given
  EXPECT_EQ(server.params(), expected);
  EXPECT_EQ(Counted(monitor::TokenOutcome::kOk), before + 1);

  auto with_scope = kCredentials;
  with_scope.scope = "zeebe-api other";
  ASSERT_EQ(
      Client(server.Url(), [&](auto& o) { o.credentials = with_scope; })->Fetch(kGoOn).outcome,
      FetchOutcome::kOk);
  // The server keeps just the latest request's parameters, so this reads the second one.
  EXPECT_EQ(server.params().find("scope")->second, "zeebe-api other");
}

// The status, error code and description of the server's answer appear in the message, but not
// even the start of the client secret.
TEST(TokenClient, ARefusalNamesTheServersErrorButNeverTheSecret) {
  Endpoint server(std::make_unique<httplib::Server>());
  server.Answer([](httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"error":"invalid_client","error_description":"no such client"})",
                    "application/json");
  });
  const auto before = Counted(monitor::TokenOutcome::kRefused);
  const FetchResult r = Client(server.Url())->Fetch(kGoOn);
  EXPECT_EQ(r.outcome, FetchOutcome::kRefused);
  EXPECT_THAT(r.error, HasSubstr("HTTP 401, invalid_client (no such client)"));
  EXPECT_THAT(r.error, Not(HasSubstr("s3cr")));
  EXPECT_EQ(Counted(monitor::TokenOutcome::kRefused), before + 1);
}

// A 307 asks for the same method and body to be sent again, so following it would hand the
// credentials to another server. The redirect is classed as a refusal, and the second server must
// see no request.
TEST(TokenClient, ARedirectIsNotFollowed) {
  Endpoint server(std::make_unique<httplib::Server>());
  Endpoint elsewhere(std::make_unique<httplib::Server>());
  server.Answer([&](httplib::Response& res) { res.set_redirect(elsewhere.Url(), 307); });
  const FetchResult r = Client(server.Url())->Fetch(kGoOn);
  EXPECT_EQ(r.outcome, FetchOutcome::kRefused);
  EXPECT_THAT(r.error, HasSubstr("HTTP 307"));
  EXPECT_EQ(elsewhere.requests(), 0);
}

// The body of about 200 KiB is well-formed JSON with a token, so it is the cap of 4096 bytes alone
// that makes it invalid.
TEST(TokenClient, AnAnswerAboveTheCapIsCutOff) {
  Endpoint server(std::make_unique<httplib::Server>());
  server.Answer([](httplib::Response& res) {
    res.set_content(R"({"access_token":")" + std::string(200 * 1024, 'a') + R"("})",
                    "application/json");
  });
  const FetchResult r =
      Client(server.Url(), [](auto& o) { o.max_answer_bytes = 4096; })->Fetch(kGoOn);
  EXPECT_EQ(r.outcome, FetchOutcome::kInvalid);
  EXPECT_THAT(r.error, HasSubstr("larger than 4096 bytes"));
}

// The held server would answer only after 20 s, so returning in under 5 s shows that the 300 ms
// limit took effect. The wide margin allows for slow machines.
TEST(TokenClient, ASilentServerMeetsTheTimeLimit) {
  Endpoint server(std::make_unique<httplib::Server>());
  server.Hold();
  const auto before = Counted(monitor::TokenOutcome::kUnreachable);
  const auto start = std::chrono::steady_clock::now();
  const FetchResult r = Client(server.Url(), [](auto& o) { o.timeout = 300ms; })->Fetch(kGoOn);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.outcome, FetchOutcome::kUnreachable);
  EXPECT_THAT(r.error, HasSubstr("no answer within 300 ms"));
  EXPECT_LT(took, 5s);
  EXPECT_EQ(Counted(monitor::TokenOutcome::kUnreachable), before + 1);
}

TEST(TokenClient, AbortEndsARequestInFlight) {
  Endpoint server(std::make_unique<httplib::Server>());
  server.Hold();
  std::atomic<bool> abort{false};
  // Sets the flag once the server has counted the request, so the abort falls while the client
  // waits for the answer and not before it connects.
  std::thread stopper([&] {
    while (server.requests() == 0) std::this_thread::sleep_for(1ms);
    abort = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const FetchResult r = Client(server.Url())->Fetch(abort);
  stopper.join();
  EXPECT_EQ(r.outcome, FetchOutcome::kAborted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // well within the 10 s limit
}

TEST(TokenClient, NobodyListening) {
  // A port that was free a moment ago and has no listener now.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port is left at 0, so the kernel picks a free one and getsockname tells which. As listen
  // is never called and the socket is closed, a connection to it is refused.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  const int port = ntohs(addr.sin_port);
  const FetchResult r = Client("http://127.0.0.1:" + std::to_string(port) + "/token")->Fetch(kGoOn);
  EXPECT_EQ(r.outcome, FetchOutcome::kUnreachable);
  EXPECT_THAT(r.error, HasSubstr("no answer from the authorization server: "));
}

// Holds two unrelated PKIs: idp_ signs the server's certificate, and other_ stands for a CA that
// has nothing to do with it.
class TokenClientTls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto idp = support::TestPki::Make();
    auto other = support::TestPki::Make();
    ASSERT_TRUE(idp.ok() && other.ok());
    idp_ = std::move(*idp);
    other_ = std::move(*other);
  }
  std::unique_ptr<httplib::SSLServer> Server() const {
    return std::make_unique<httplib::SSLServer>(idp_->server_cert().c_str(),
                                                idp_->server_key().c_str());
  }
  std::unique_ptr<support::TestPki> idp_, other_;
};

TEST_F(TokenClientTls, ThePrivateCaIsTrustedBesideTheSystemRoots) {
  Endpoint server(Server());
  // The system's roots alone do not know the private CA.
  FetchResult r = Client(server.Url("https"))->Fetch(kGoOn);
  EXPECT_EQ(r.outcome, FetchOutcome::kUnreachable);
  // A failed handshake counts as unreachable, and the message has to point to the certificate.
  EXPECT_THAT(r.error, HasSubstr("certificate"));
  // Another private CA does not help either.
  r = Client(server.Url("https"), [&](auto& o) {
        o.extra_roots_pem = support::ReadFile(other_->ca_cert());
      })->Fetch(kGoOn);
  EXPECT_EQ(r.outcome, FetchOutcome::kUnreachable);
  // The right one, alone or in a bundle.
  for (const std::string& pem :
       {support::ReadFile(idp_->ca_cert()),
        support::ReadFile(other_->ca_cert()) + support::ReadFile(idp_->ca_cert())}) {
    // In the bundle the matching CA comes second, so this passes only if the client takes more
    // than the first certificate.
    r = Client(server.Url("https"), [&](auto& o) { o.extra_roots_pem = pem; })->Fetch(kGoOn);
    EXPECT_EQ(r.outcome, FetchOutcome::kOk) << r.error;
  }
}

// The server expects a TLS handshake and gets plain text. Just the absence of a token is checked,
// because how the failure shows depends on the TLS side.
TEST_F(TokenClientTls, PlainHttpToATlsEndpointIsNoToken) {
  Endpoint server(Server());
  const FetchResult r = Client(server.Url("http"))->Fetch(kGoOn);
  EXPECT_NE(r.outcome, FetchOutcome::kOk);
}

}  // namespace
}  // namespace marlit::init::oauth
