// The secured gateway's token checks, with tokens from the real authorization server the tests
// run, and key sets served by the test where the fetch itself is under test.

#include "standins/gateway/token_check.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "standins/oauth/process.h"
#include "support/test_pki.h"
#include "test_tokens.h"

namespace marlit::standins::gateway {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using oauth::OAuthServerProcess;
using testing::kAudience;
using testing::Token;
using testing::TokenPart;

// Collects bits from the left and hands them out six at a time, without "=" at the end. For "ab":
// 'a' gives 24 ('Y') and leaves 2 bits; with 'b' that makes 10 bits, giving 22 ('W') and leaving
// 4; filled up with two zero bits they are 8 ('I'), so the result is "YWI".
std::string Base64UrlEncode(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // Bits already written are not cleared; they move up and drop out of the unsigned value, and
    // the mask below keeps them out of the result.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 0x3f]);
    }
  }
  // Two or four bits can be left over; they are filled with zeros on the right.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3f]);
  return out;
}

// Gives the body whatever the HTTP status was, and "" only when no answer came.
std::string Get(const std::string& base, const std::string& path) {
  httplib::Client client(base);
  client.set_connection_timeout(5s);
  client.set_read_timeout(10s);
  auto res = client.Get(path);
  return res ? res->body : "";
}

// The token with one part replaced, signature kept.
std::string WithPart(const std::string& token, int part, const std::string& json_text) {
  // Expects a token with both of its dots. The parts not replaced are copied as text and not
  // encoded again, so the signature fails because of the changed part alone.
  const auto dot1 = token.find('.');
  const auto dot2 = token.find('.', dot1 + 1);
  const std::string parts[3] = {token.substr(0, dot1), token.substr(dot1 + 1, dot2 - dot1 - 1),
                                token.substr(dot2 + 1)};
  std::string out;
  for (int i = 0; i < 3; ++i) {
    if (i) out += '.';
    out += i == part ? Base64UrlEncode(json_text) : parts[i];
  }
  return out;
}

// A key set served by the test, so what the verifier fetches can change under it.
class JwksServer {
 public:
  // The handler runs on the server's threads while the test changes the answer, so the body, the
  // hold flag and the counter are all used under `mu_`.
  JwksServer() {
    server_.Get("/jwks", [this](const httplib::Request&, httplib::Response& res) {
      // A unique_lock because the wait below has to release it; otherwise Hold(false) could never
      // get the lock to end the wait.
      std::unique_lock lock(mu_);
      // Counted before the wait, so a fetch that gives up on a held answer is counted too.
      ++served_;
      // A held answer waits for the test's release, bounded.
      cv_.wait_for(lock, 10s, [&] { return !hold_; });
      res.set_content(body_, "application/json");
    });
    // Binding comes before the thread starts, so the port is already known when url() is first
    // called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing before the listen loop runs.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!server_.is_running() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
  }
  // The order matters: a handler still held would keep the server's thread busy for up to 10 s,
  // and the thread must be joined before the members it uses are destroyed.
  ~JwksServer() {
    Hold(false);
    server_.stop();
    thread_.join();
  }
  void Serve(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }
  void Hold(bool hold) {
    {
      // Changed under the lock so that a handler cannot miss it between testing the flag and going
      // to sleep.
      std::lock_guard lock(mu_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  int served() {
    std::lock_guard lock(mu_);
    return served_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/jwks"; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  // Until a test serves something else, the answer is a valid set without keys.
  std::string body_ = R"({"keys":[]})";
  bool hold_ = false;
  int served_ = 0;
};

// The two servers are shared by the suite; each test makes its own verifiers, since a verifier
// keeps the keys it fetched.
class TokenCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The 60 s lifetime is relied on by the expiry checks below, which count from a token's issue
    // time.
    auto one = OAuthServerProcess::Spawn({.clients = {{"worker", "s1"}}, .token_lifetime = 60s});
    ASSERT_TRUE(one.ok()) << one.error().message();
    auto two = OAuthServerProcess::Spawn({.clients = {{"worker", "s2"}}, .token_lifetime = 60s});
    ASSERT_TRUE(two.ok()) << two.error().message();
    server_ = std::move(*one).release();
    other_server_ = std::move(*two).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete other_server_;
  }

  // Tokens are judged at `now_` (seconds since the epoch) once the test sets it.
  TokenCheckOptions Options() {
    // The leeway is set to zero so that expiry falls exactly on `exp`. The clock refers to this
    // fixture, so a verifier made from these options must not outlive the test.
    return {.jwks_url = server_->jwks_url(), .audience = kAudience, .leeway = 0s, .clock = [this] {
              const std::int64_t now = now_.load();
              return now == 0 ? std::chrono::system_clock::now()
                              : std::chrono::system_clock::time_point(std::chrono::seconds(now));
            }};
  }

  static OAuthServerProcess* server_;
  static OAuthServerProcess* other_server_;
  std::atomic<std::int64_t> now_{0};
};

OAuthServerProcess* TokenCheckTest::server_ = nullptr;
OAuthServerProcess* TokenCheckTest::other_server_ = nullptr;

TEST_F(TokenCheckTest, AcceptsTheServersTokenForTheAudience) {
  const std::string token = Token(*server_, "s1", kAudience);
  ASSERT_FALSE(token.empty());
  TokenVerifier verifier(Options());
  auto claims = verifier.Verify(token);
  ASSERT_TRUE(claims.ok()) << claims.error().message();
  EXPECT_EQ(claims->client_id, "worker");
  EXPECT_EQ(claims->audience, std::vector<std::string>{kAudience});
  // The lifetime the server was started with.
  EXPECT_EQ(claims->exp - claims->iat, 60);
  EXPECT_FALSE(claims->kid.empty());
  // The keys are fetched once, not per token.
  ASSERT_TRUE(verifier.Verify(Token(*server_, "s1", kAudience)).ok());
  EXPECT_EQ(verifier.fetches(), 1);
}

// Valid tokens are altered one property at a time. `good` itself is used again at the end to show
// that the verifier still accepts it.
TEST_F(TokenCheckTest, RefusesEveryTokenThatFailsACheck) {
  const std::string good = Token(*server_, "s1", kAudience);
  ASSERT_FALSE(good.empty());
  json claims = json::parse(TokenPart(good, 1));
  const std::int64_t iat = claims.at("iat");
  json header = json::parse(TokenPart(good, 0));
  json other_aud = claims;
  // The signature still belongs to the old claims; the altered audience must not even be looked
  // at.
  other_aud["aud"] = kAudience + std::string("-not");
  json hs256 = header;
  hs256["alg"] = "HS256";
  json none = header;
  none["alg"] = "none";
  json no_exp = claims;
  no_exp.erase("exp");

  struct Case {
    const char* name;
    std::string token;
    int seconds_after_iat;
    const char* reason;
  };
  // The reasons also fix the order of the checks: a changed audience or a missing `exp` is
  // reported as a bad signature, so the signature is checked before the claims, and a wrong
  // algorithm is reported before the signature. Cutting four characters takes three bytes off and
  // leaves valid base64url, so that token gets as far as the signature check.
  const Case cases[] = {
      {"expired", good, 61, "the token has expired"},
      {"expired at exactly exp", good, 60, "the token has expired"},
      {"another audience", Token(*server_, "s1", "another-api"), 0, "another audience"},
      {"signed by another server's key", Token(*other_server_, "s2", kAudience), 0,
       "signing key is not published"},
      {"claims changed after signing", WithPart(good, 1, other_aud.dump()), 0, "bad signature"},
      {"exp removed after signing", WithPart(good, 1, no_exp.dump()), 0, "bad signature"},
      {"HS256 in the header", WithPart(good, 0, hs256.dump()), 0, "not signed with RS256"},
      {"alg none, no signature", WithPart(good, 0, none.dump()).substr(0, good.rfind('.') + 1), 0,
       "not signed with RS256"},
      {"signature cut", good.substr(0, good.size() - 4), 0, "bad signature"},
      {"two parts", good.substr(0, good.rfind('.')), 0, "not a signed JWT"},
      {"not base64url", "a+b.c.d", 0, "not a signed JWT"},
      {"empty", "", 0, "not a signed JWT"},
  };
  TokenVerifier verifier(Options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = iat + c.seconds_after_iat;
    auto verdict = verifier.Verify(c.token);
    ASSERT_FALSE(verdict.ok());
    EXPECT_NE(verdict.error().message().find(c.reason), std::string::npos)
        << verdict.error().message();
    // No part of a token ever reaches an error text.
    EXPECT_EQ(verdict.error().message().find(good.substr(good.rfind('.') + 1, 12)),
              std::string::npos);
  }
  // With no leeway a token holds while now < exp: iat + 59 passes, iat + 60 was refused above.
  now_ = iat + 59;
  EXPECT_TRUE(verifier.Verify(good).ok()) << "one second before exp it still holds";
}

TEST_F(TokenCheckTest, TheLeewayHoldsATokenPastItsExpiryByThatMuchOnly) {
  const std::string token = Token(*server_, "s1", kAudience);
  const std::int64_t exp = nlohmann::json::parse(TokenPart(token, 1)).at("exp");
  auto options = Options();
  // Options() turns the leeway off; this puts back the value a caller gets who sets nothing.
  options.leeway = TokenCheckOptions{}.leeway;
  ASSERT_EQ(options.leeway, 2s) << "the default";
  TokenVerifier verifier(options);
  // The token holds while now < exp + 2, so exp + 1 passes and exp + 2 is already too late.
  now_ = exp + 1;
  EXPECT_TRUE(verifier.Verify(token).ok());
  now_ = exp + 2;
  auto late = verifier.Verify(token);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "the token has expired");
}

TEST_F(TokenCheckTest, RefetchesTheKeysForAnUnknownKeyOnlyOncePerInterval) {
  JwksServer jwks;
  // A copy of the real server's key set, so real tokens verify while the test decides when the set
  // changes.
  jwks.Serve(Get(server_->issuer(), "/jwks"));
  auto options = Options();
  options.jwks_url = jwks.url();
  options.jwks_refetch_interval = 1h;  // one refetch here: the interval has not passed for a second
  TokenVerifier verifier(options);
  // Makes the first fetch, from which the interval counts.
  ASSERT_TRUE(verifier.Verify(Token(*server_, "s1", kAudience)).ok());

  // The server rotates to another key: the first token naming it makes the verifier look again.
  jwks.Serve(Get(other_server_->issuer(), "/jwks"));
  const std::string rotated = Token(*other_server_, "s2", kAudience);
  auto verdict = verifier.Verify(rotated);
  EXPECT_FALSE(verdict.ok()) << "within the interval the old keys stand";
  // Still the first fetch only: the unknown key did not cause another one within the hour.
  EXPECT_EQ(jwks.served(), 1);

  // With no interval, each unknown key may cause a new fetch. The new verifier starts without
  // keys, so its own count begins at zero.
  options.jwks_refetch_interval = 0ms;
  TokenVerifier eager(options);
  jwks.Serve(Get(server_->issuer(), "/jwks"));
  ASSERT_TRUE(eager.Verify(Token(*server_, "s1", kAudience)).ok());
  jwks.Serve(Get(other_server_->issuer(), "/jwks"));
  auto after = eager.Verify(rotated);
  EXPECT_TRUE(after.ok()) << after.error().message();
  // One fetch for the first token and one for the rotated key.
  EXPECT_EQ(eager.fetches(), 2);
  // A fetch replaces the key set and does not add to it, so the first server's key went away when
  // the second's arrived.
  EXPECT_FALSE(eager.Verify(Token(*server_, "s1", kAudience)).ok())
      << "a key no longer published is no longer trusted";
}

TEST_F(TokenCheckTest, AKeyFetchIsBoundedInSizeAndTime) {
  JwksServer jwks;
  auto options = Options();
  options.jwks_url = jwks.url();
  options.jwks_size_cap = 4096;
  const std::string token = Token(*server_, "s1", kAudience);

  // Spaces are allowed there in JSON, so only the size can be the reason for the refusal.
  jwks.Serve(R"({"keys":[)" + std::string(8192, ' ') + "]}");
  // A new verifier for each step, so no keys and no interval are left over from the step before.
  auto too_large = TokenVerifier(options).Verify(token);
  ASSERT_FALSE(too_large.ok());
  EXPECT_NE(too_large.error().message().find("over 4096 bytes"), std::string::npos)
      << too_large.error().message();

  jwks.Hold(true);
  auto impatient = options;
  // Far below the 10 s hold. The limit of 8 s checked below leaves a slow machine plenty of room
  // and still proves that the fetch did not wait for the answer.
  impatient.jwks_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto late = TokenVerifier(impatient).Verify(token);
  const auto took = std::chrono::steady_clock::now() - start;
  // Released before the checks, so the handler is free again even if one of them ends the test.
  jwks.Hold(false);
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().message().find("JWKS"), std::string::npos) << late.error().message();
  EXPECT_LT(took, 8s) << "the answer was held 10 s; the fetch must give up before";

  jwks.Serve("not json");
  auto garbage = TokenVerifier(options).Verify(token);
  ASSERT_FALSE(garbage.ok());
  EXPECT_NE(garbage.error().message().find("not a JSON key set"), std::string::npos)
      << garbage.error().message();

  // Nothing is expected to listen on port 1, so the connection itself fails.
  options.jwks_url = "http://127.0.0.1:1/jwks";
  auto down = TokenVerifier(options).Verify(token);
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.error().message().find("JWKS"), std::string::npos) << down.error().message();
}

TEST_F(TokenCheckTest, FetchesKeysOverHttpsTrustingTheGivenCa) {
  auto pki = support::TestPki::Make();
  ASSERT_TRUE(pki.ok()) << pki.error().message();
  auto https = OAuthServerProcess::Spawn({.clients = {{"worker", "s3"}},
                                          .tls_cert_file = (*pki)->server_cert(),
                                          .tls_key_file = (*pki)->server_key()});
  ASSERT_TRUE(https.ok()) << https.error().message();
  // The token itself is taken over https as well, trusting the same CA.
  httplib::Client client((*https)->issuer());
  // The client would otherwise check the server against the system's roots and refuse it.
  client.set_ca_cert_path((*pki)->ca_cert().c_str());
  client.set_connection_timeout(5s);
  client.set_read_timeout(10s);
  auto res = client.Post("/token", httplib::Params{{"grant_type", "client_credentials"},
                                                   {"client_id", "worker"},
                                                   {"client_secret", "s3"},
                                                   {"audience", kAudience}});
  ASSERT_TRUE(res && res->status == 200);
  const std::string token = json::parse(res->body).value("access_token", "");

  auto options = Options();
  // Options() points at the shared plain HTTP server; address and CA are both replaced here.
  options.jwks_url = (*https)->jwks_url();
  options.jwks_ca_file = (*pki)->ca_cert();
  auto trusted = TokenVerifier(options).Verify(token);
  EXPECT_TRUE(trusted.ok()) << trusted.error().message();
  // Only the CA changes, and the new verifier has no keys yet, so it must fetch again and fail at
  // the certificate.
  options.jwks_ca_file.clear();
  auto untrusted = TokenVerifier(options).Verify(token);
  ASSERT_FALSE(untrusted.ok()) << "the system's roots do not know the test CA";
  // rfind with position 0 tests for a prefix: the error must be about fetching the keys, not about
  // the token.
  EXPECT_EQ(untrusted.error().message().rfind("JWKS: ", 0), 0u) << untrusted.error().message();
}

TEST_F(TokenCheckTest, AJwksUrlIsHttpOrHttpsWithAHostAndAPort) {
  const std::string token = Token(*server_, "s1", kAudience);
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string url;
    bool usable;
  };
  // Each bad URL has one flaw: another scheme, no host, a port above 65535, letters in the port,
  // no scheme. The real port is used where possible, so a URL wrongly accepted might reach the
  // server.
  const Case cases[] = {
      {server_->jwks_url(), true},
      {"http://localhost:" + port + "/jwks", true},
      {"ftp://127.0.0.1:" + port + "/jwks", false},
      {"http://:" + port + "/jwks", false},
      {"http://127.0.0.1:99999/jwks", false},
      {"http://127.0.0.1:12ab/jwks", false},
      {"127.0.0.1:" + port + "/jwks", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto options = Options();
    options.jwks_url = c.url;
    auto verdict = TokenVerifier(options).Verify(token);
    EXPECT_EQ(verdict.ok(), c.usable) << (verdict.ok() ? "" : verdict.error().message());
    if (!c.usable) {
      // One fixed text for all of them; the URL is not repeated in it.
      EXPECT_EQ(verdict.error().message(), "JWKS: the URL is not http(s)://host[:port]/path");
    }
  }
}

TEST(Base64UrlTest, DecodesTheUnpaddedUrlAlphabetOnly) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  };
  // "-_8" covers the two characters that differ from plain base64: 62, 63 and 60 are 111110 111111
  // 111100, which gives the bytes fb and ff and two spare bits. A single "Y" has only six bits,
  // too few for a byte. Padding, "+", "/" and spaces are refused.
  const Case cases[] = {
      {"", true, ""},        {"YQ", true, "a"},         {"YWI", true, "ab"},
      {"YWJj", true, "abc"}, {"-_8", true, "\xfb\xff"}, {"YQ==", false, ""},
      {"a+b/", false, ""},   {"Y", false, ""},          {"YW J", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    EXPECT_EQ(Base64UrlDecode(c.in, out), c.ok);
    // After a refusal nothing is asked of `out`; a caller must look at the result first.
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

}  // namespace
}  // namespace marlit::standins::gateway
