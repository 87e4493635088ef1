// The authorization server the tests run, through its launcher: tokens as the engine's clients ask
// for them, the answers to wrong credentials, the admin side and a restart on the same port.

#include "standins/oauth/process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/test_pki.h"

namespace marlit::standins::oauth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The test reads the token's parts; checking its signature is the gateway stand-in's job.
std::string Base64UrlDecode(std::string_view in) {
  // The URL-safe alphabet, with - and _ for the last two values; a character's position is its
  // six-bit value.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    const auto index = kAlphabet.find(c);
    // Decoding ends at the first character outside the alphabet, a padding = included, and keeps
    // what it has so far.
    if (index == std::string_view::npos) break;
    buffer = (buffer << 6) | static_cast<unsigned>(index);
    bits += 6;
    // Each character adds six bits and a byte leaves as soon as eight are waiting. For "eyJ" the
    // values are 30, 50 and 9: after y there are 12 bits, 0x7b goes out and 4 stay; after J there
    // are 10, 0x22 goes out and 2 stay, giving the text {". Old bits shifted off the top of buffer
    // have been written already, so its overflow does no harm.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  // Fewer than eight leftover bits are dropped, as they make no whole byte.
  return out;
}

// A status of 0 means that no HTTP answer came at all, which is how the tests recognise a refused
// connection or a failed TLS handshake. The body is then a null json, on which value() throws.
struct TokenAnswer {
  int status = 0;
  json body;
};

// A token request with the form fields the engine's clients send.
TokenAnswer RequestToken(const OAuthServerProcess& server, const std::string& id,
                         const std::string& secret, const std::string& audience,
                         const std::string& ca_file = "") {
  httplib::Client client(server.issuer());
  if (!ca_file.empty()) client.set_ca_cert_path(ca_file.c_str());
  client.set_connection_timeout(5s);
  client.set_read_timeout(10s);
  httplib::Params form{
      {"grant_type", "client_credentials"}, {"client_id", id}, {"client_secret", secret}};
  // An empty audience leaves the field out of the form altogether instead of sending it empty; the
  // "no audience" case depends on that.
  if (!audience.empty()) form.emplace("audience", audience);
  auto res = client.Post("/token", form);
  if (!res) return {};
  // With exceptions turned off, a body that is not JSON becomes a discarded value, so the status
  // still reaches the caller.
  return {res->status, json::parse(res->body, nullptr, false)};
}

// Part 0 is the header and part 1 the claims. For "aa.bb.cc" and part 1, begin moves to 3 and end
// is 5, so "bb" is decoded. After the last dot end is npos, and the substring runs to the end of
// the token.
json JwtPart(const std::string& token, int part) {
  std::size_t begin = 0;
  for (int i = 0; i < part; ++i) begin = token.find('.', begin) + 1;
  const std::size_t end = token.find('.', begin);
  return json::parse(Base64UrlDecode(token.substr(begin, end - begin)), nullptr, false);
}

json Jwks(const OAuthServerProcess& server) {
  httplib::Client client(server.issuer());
  client.set_connection_timeout(5s);
  client.set_read_timeout(10s);
  auto res = client.Get("/jwks");
  // A failed fetch gives a null json, which has no "keys" member.
  return res && res->status == 200 ? json::parse(res->body, nullptr, false) : json();
}

TEST(OAuthServerTest, IssuesAnRs256JwtForTheRequestedAudienceAndLifetime) {
  auto server =
      OAuthServerProcess::Spawn({.clients = {{"worker", "right-secret"}}, .token_lifetime = 5s});
  ASSERT_TRUE(server.ok()) << server.error().message();
  // The first star opens the result, the second the pointer it holds.
  const auto& s = **server;
  EXPECT_EQ(s.token_url(), s.issuer() + "/token");

  const auto answer = RequestToken(s, "worker", "right-secret", "zeebe-api");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body.value("token_type", ""), "Bearer");
  EXPECT_EQ(answer.body.value("expires_in", 0), 5);
  const std::string token = answer.body.value("access_token", "");
  const json header = JwtPart(token, 0);
  const json claims = JwtPart(token, 1);
  EXPECT_EQ(header.value("alg", ""), "RS256");
  EXPECT_EQ(claims.value("aud", ""), "zeebe-api");
  EXPECT_EQ(claims.value("iss", ""), s.issuer());
  EXPECT_EQ(claims.value("client_id", ""), "worker");
  // Comparing the difference of the two times keeps the check independent of the clock.
  EXPECT_EQ(claims.value("exp", 0) - claims.value("iat", 0), 5);

  // The key that signed it is the one published.
  const json jwks = Jwks(s);
  ASSERT_TRUE(jwks.contains("keys")) << jwks;
  ASSERT_EQ(jwks["keys"].size(), 1u);
  // The two defaults differ on purpose: if kid were missing on both sides, "" against "-" would
  // still fail.
  EXPECT_EQ(jwks["keys"][0].value("kid", ""), header.value("kid", "-"));
  EXPECT_EQ(jwks["keys"][0].value("kty", ""), "RSA");
  EXPECT_FALSE(jwks["keys"][0].contains("d")) << "the private part must not be published";
}

TEST(OAuthServerTest, ServesHttpsWithTheGivenCertificate) {
  auto pki = support::TestPki::Make();
  ASSERT_TRUE(pki.ok()) << pki.error().message();
  auto server = OAuthServerProcess::Spawn({.clients = {{"worker", "right-secret"}},
                                           .tls_cert_file = (*pki)->server_cert(),
                                           .tls_key_file = (*pki)->server_key()});
  ASSERT_TRUE(server.ok()) << server.error().message();
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // port open.
  EXPECT_EQ((*server)->token_url().rfind("https://127.0.0.1:", 0), 0u);
  const auto answer = RequestToken(**server, "worker", "right-secret", "aud", (*pki)->ca_cert());
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(JwtPart(answer.body.value("access_token", ""), 1).value("iss", ""),
            (*server)->issuer());
  // A second PKI supplies a CA that did not sign the server's certificate. The handshake fails
  // before a request is sent, hence status 0 and not an HTTP error.
  auto stranger = support::TestPki::Make();
  ASSERT_TRUE(stranger.ok()) << stranger.error().message();
  EXPECT_EQ(RequestToken(**server, "worker", "right-secret", "aud", (*stranger)->ca_cert()).status,
            0)
      << "a client trusting another CA gets no connection";
}

TEST(OAuthServerTest, AnswersEachRequestAndCountsItByOutcome) {
  auto server = OAuthServerProcess::Spawn({.clients = {{"worker", "right-secret"}}});
  ASSERT_TRUE(server.ok()) << server.error().message();
  struct Case {
    const char* name;
    const char* id;
    const char* secret;
    const char* audience;
    int status;
    const char* error;  // "" for a token
  };
  // A wrong secret and an unknown client get the same status and error, so the answer does not
  // tell which ids exist. The counts checked after the loop are the sums over these rows, so a new
  // row changes them too.
  const Case cases[] = {
      {"right secret", "worker", "right-secret", "zeebe-api", 200, ""},
      {"wrong secret", "worker", "wrong-secret", "zeebe-api", 401, "invalid_client"},
      {"unknown client", "someone", "right-secret", "zeebe-api", 401, "invalid_client"},
      {"no audience", "worker", "right-secret", "", 400, "invalid_request"},
      {"another audience", "worker", "right-secret", "zeebe.example.org", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = RequestToken(**server, c.id, c.secret, c.audience);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.body.value("error", ""), c.error);
    if (c.status == 200) {
      EXPECT_EQ(JwtPart(answer.body.value("access_token", ""), 1).value("aud", ""), c.audience);
    }
  }
  auto counts = (*server)->TokenRequests();
  ASSERT_TRUE(counts.ok()) << counts.error().message();
  EXPECT_EQ(*counts,
            (TokenRequestCounts{{"ok", 2}, {"invalid_client", 2}, {"invalid_request", 1}}));
}

TEST(OAuthServerTest, ASecretChangedAtRunTimeHoldsFromTheNextRequest) {
  auto server = OAuthServerProcess::Spawn({.clients = {{"worker", "old"}, {"other", "x"}}});
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto& s = **server;
  // Trying the new secret before it is set proves that the later success comes from the change.
  ASSERT_EQ(RequestToken(s, "worker", "new", "aud").body.value("error", ""), "invalid_client");
  ASSERT_TRUE(s.SetClientSecret("worker", "new").ok());
  EXPECT_EQ(RequestToken(s, "worker", "new", "aud").status, 200);
  // The old secret ends at once, with no period in which both are accepted, and the other client
  // keeps its own.
  EXPECT_EQ(RequestToken(s, "worker", "old", "aud").body.value("error", ""), "invalid_client");
  EXPECT_EQ(RequestToken(s, "other", "x", "aud").status, 200);
  // Setting a secret for an id that was not configured is an error; it does not add a client.
  EXPECT_FALSE(s.SetClientSecret("nobody", "y").ok());
}

TEST(OAuthServerTest, ComesUpLateAndAgainOnTheSamePortWithTheSameKey) {
  // Create settles the port and with it the URLs, but starts nothing. A client can thus be
  // configured with the address before the server is up.
  auto server = OAuthServerProcess::Create({.clients = {{"worker", "one"}}});
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto& s = **server;
  const std::string token_url = s.token_url();
  EXPECT_FALSE(s.running());
  EXPECT_EQ(RequestToken(s, "worker", "one", "aud").status, 0) << "nothing listens yet";

  // Started from a thread that ends at once, as a test starting it late would: it keeps running.
  errors::Status started = errors::Error("not run");
  // The join orders the write to started before the read below. On Linux a parent-death signal is
  // tied to the thread that created the child and not to the whole process, so a server bound to
  // its parent that way would die here.
  std::thread([&] { started = s.Start(); }).join();
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_EQ(RequestToken(s, "worker", "one", "aud").status, 200);
  // Kept from the first run, to be compared with the keys after the restart.
  const json keys = Jwks(s);
  ASSERT_TRUE(s.SetClientSecret("worker", "two").ok());
  EXPECT_EQ(RequestToken(s, "worker", "one", "aud").status, 401);

  s.Stop();
  EXPECT_FALSE(s.running());
  EXPECT_EQ(RequestToken(s, "worker", "two", "aud").status, 0) << "stopped";

  // The same object is started again, so port, signing key and client secrets have to outlive the
  // process that served them.
  ASSERT_TRUE(s.Start().ok()) << s.LogTail();
  EXPECT_EQ(s.token_url(), token_url);
  EXPECT_EQ(Jwks(s), keys);
  EXPECT_EQ(RequestToken(s, "worker", "two", "aud").status, 200) << "the changed secret is kept";
  auto counts = s.TokenRequests();
  ASSERT_TRUE(counts.ok()) << counts.error().message();
  // The two successes are one before the stop and one after it; the single invalid_client is the
  // old secret tried after the change. The two requests made while nothing listened reached no
  // server and are not counted.
  EXPECT_EQ(*counts, (TokenRequestCounts{{"ok", 2}, {"invalid_client", 1}}))
      << "counted over both runs";
}

}  // namespace
}  // namespace marlit::standins::oauth
