// The gateway stand-in secured as a gateway behind an identity service: TLS with a certificate
// from a private CA made at test time, and bearer tokens from the real authorization server.
// Calls go through the bare generated stub, so these checks do not depend on our engine client.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "activate.h"
#include "proto/gateway.grpc.pb.h"
#include "standins/gateway/gateway_standin.h"
#include "standins/gateway/process.h"
#include "standins/oauth/process.h"
#include "support/files.h"
#include "support/stream_client.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "test_tokens.h"

namespace marlit::standins::gateway {
namespace {

namespace gw = ::gateway_protocol;
using namespace std::chrono_literals;
using nlohmann::json;
using oauth::OAuthServerProcess;
using testing::IssuedAt;
using testing::kAudience;
using testing::Token;

// Deadline of each call made through Caller. A call without an answer ends with DEADLINE_EXCEEDED,
// which no test here expects, instead of hanging the run.
constexpr auto kCall = 20s;

// One TLS channel trusting the test CA; each call carries the given authorization header.
class Caller {
 public:
  // The given CA takes the place of the default roots, so only a server certificate that leads to
  // it is accepted. Key and chain stay empty: the client shows no certificate and is known by its
  // token alone. The CA file is read once, here.
  Caller(const std::string& address, const std::string& ca_file)
      : stub_(gw::Gateway::NewStub(grpc::CreateChannel(
            address, grpc::SslCredentials({.pem_root_certs = support::ReadFile(ca_file),
                                           .pem_private_key = {},
                                           .pem_cert_chain = {}})))) {}

  // With the default key no job is needed: a call that passes the token check ends with NOT_FOUND
  // for job 1, one that does not ends with UNAUTHENTICATED. That tells the two apart without
  // changing any job.
  grpc::Status Complete(const std::string& authorization, std::int64_t key = 1) {
    gw::CompleteJobRequest request;
    request.set_jobkey(key);
    request.set_variables("{}");
    gw::CompleteJobResponse response;
    grpc::ClientContext context;
    Prepare(context, authorization);
    return stub_->CompleteJob(&context, request, &response);
  }

  // Leaves one retry, so an accepted failure makes the job activatable again and not an incident.
  grpc::Status Fail(const std::string& authorization, std::int64_t key = 1) {
    gw::FailJobRequest request;
    request.set_jobkey(key);
    request.set_retries(1);
    gw::FailJobResponse response;
    grpc::ClientContext context;
    Prepare(context, authorization);
    return stub_->FailJob(&context, request, &response);
  }

  // The keys activated, or the status when it was not OK.
  grpc::Status Activate(const std::string& authorization, const std::string& type,
                        std::vector<std::int64_t>& keys) {
    auto got = testing::Activate(
        *stub_, {.type = type, .max_jobs = 8, .authorization = authorization, .deadline = kCall});
    // Appends without clearing, so a vector passed to two calls holds the keys of both.
    for (const auto& job : got.jobs) keys.push_back(job.key());
    return got.status;
  }

 private:
  // An empty string means no header at all, which is a different case from a header with an
  // unusable value. The key is in lower case because gRPC accepts no upper case in metadata keys.
  static void Prepare(grpc::ClientContext& context, const std::string& authorization) {
    context.set_deadline(std::chrono::system_clock::now() + kCall);
    if (!authorization.empty()) context.AddMetadata("authorization", authorization);
  }
  std::unique_ptr<gw::Gateway::Stub> stub_;
};

// The certificates and both authorization servers are shared by the suite, while each test gets
// its own gateway and caller, so recorded calls, refusal counts and injected faults start empty.
// The gateway takes its keys from `server_`; `other_server_` signs with a key that is not
// published there.
class SecuredGatewayTest : public ::testing::Test {
 protected:
  // Ownership moves from the smart pointers to the static raw pointers, which TearDownTestSuite
  // deletes. If a step fails, the pointers after it stay null, and deleting null does nothing.
  static void SetUpTestSuite() {
    auto pki = support::TestPki::Make();
    ASSERT_TRUE(pki.ok()) << pki.error().message();
    pki_ = std::move(*pki).release();
    // The 60 s lifetime is what the expiry case counts from. Both servers know the client "worker"
    // but under different secrets, so a token request must pair "s1" with the first and "s2" with
    // the second.
    auto one = OAuthServerProcess::Spawn({.clients = {{"worker", "s1"}}, .token_lifetime = 60s});
    ASSERT_TRUE(one.ok()) << one.error().message();
    server_ = std::move(*one).release();
    auto two = OAuthServerProcess::Spawn({.clients = {{"worker", "s2"}}, .token_lifetime = 60s});
    ASSERT_TRUE(two.ok()) << two.error().message();
    other_server_ = std::move(*two).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete other_server_;
    delete pki_;
  }

  void SetUp() override {
    // The gateway gets a clock that reads `now_` anew each time it is asked, so a test can move
    // the time between two calls without restarting the gateway or waiting.
    gateway_ = std::make_unique<GatewayStandin>(StandinOptions{
        .tls_cert_file = pki_->server_cert(),
        .tls_key_file = pki_->server_key(),
        .token_check = {.jwks_url = server_->jwks_url(), .audience = kAudience, .clock = [this] {
                          const std::int64_t now = now_.load();
                          return now == 0 ? std::chrono::system_clock::now()
                                          : std::chrono::system_clock::time_point(
                                                std::chrono::seconds(now));
                        }}});
    ASSERT_TRUE(gateway_->Start().ok());
    caller_ = std::make_unique<Caller>(gateway_->address(), pki_->ca_cert());
  }

  static std::string Bearer(const std::string& token) { return "Bearer " + token; }

  // Raw pointers shared by all tests of the suite; they are set before the first test and deleted
  // after the last.
  static support::TestPki* pki_;
  static OAuthServerProcess* server_;
  static OAuthServerProcess* other_server_;
  // Atomic because the test sets it while the gateway reads it from the threads that serve calls.
  // Declared before `gateway_` so that it is destroyed after it: the gateway's clock reads this
  // field.
  std::atomic<std::int64_t> now_{0};  // seconds since the epoch the gateway judges at; 0: now
  std::unique_ptr<GatewayStandin> gateway_;
  std::unique_ptr<Caller> caller_;
};

support::TestPki* SecuredGatewayTest::pki_ = nullptr;
OAuthServerProcess* SecuredGatewayTest::server_ = nullptr;
OAuthServerProcess* SecuredGatewayTest::other_server_ = nullptr;

// Each case sets the clock, makes one call and checks the answer; afterwards the gateway's records
// are compared with the same table, entry by entry.
TEST_F(SecuredGatewayTest, OnlyAValidTokenGetsThroughAndEveryCallIsRecorded) {
  const std::string good = Token(*server_, "s1", kAudience);
  ASSERT_FALSE(good.empty());
  struct Case {
    const char* name;
    std::string authorization;
    // Where the gateway's clock stands, counted from the issue time of `good`.
    std::int64_t seconds_after_iat;
    grpc::StatusCode code;  // NOT_FOUND: the call got past the checks to the unknown job
    const char* message;
  };
  // The expiry case is the first second refused: the token ends at iat + 60 and the leeway adds 2,
  // so iat + 61 would still pass and iat + 62 does not. The valid case must stay last, because the
  // checks after the loop read the client and issue time from the last recorded call.
  const Case cases[] = {
      {"no token", "", 0, grpc::StatusCode::UNAUTHENTICATED,
       "Expected bearer token at header with key [authorization], but found nothing"},
      {"basic credentials", "Basic dXNlcjpwYXNz", 0, grpc::StatusCode::UNAUTHENTICATED,
       "another kind of credentials"},
      {"expired, past the default leeway of 2 s", Bearer(good), 62,
       grpc::StatusCode::UNAUTHENTICATED, "the token has expired"},
      {"another audience", Bearer(Token(*server_, "s1", "another-api")), 0,
       grpc::StatusCode::UNAUTHENTICATED, "another audience"},
      {"another key", Bearer(Token(*other_server_, "s2", kAudience)), 0,
       grpc::StatusCode::UNAUTHENTICATED, "signing key is not published"},
      {"valid, the scheme in lower case", "bearer " + good, 0, grpc::StatusCode::NOT_FOUND,
       "job 1 is not activated"},
      {"garbage", "Bearer abc", 0, grpc::StatusCode::UNAUTHENTICATED, "not a signed JWT"},
      {"valid", Bearer(good), 0, grpc::StatusCode::NOT_FOUND, "job 1 is not activated"},
  };
  // Taking the time from the token and not from the machine makes the expiry case exact, however
  // long the calls before it took.
  const std::int64_t iat = IssuedAt(good);
  int unauthenticated = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = iat + c.seconds_after_iat;
    const auto status = caller_->Complete(c.authorization);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    // Each message is only part of the text expected, so the gateway may say more around it.
    EXPECT_NE(status.error_message().find(c.message), std::string::npos) << status.error_message();
    if (c.code == grpc::StatusCode::UNAUTHENTICATED) ++unauthenticated;
  }
  EXPECT_EQ(gateway_->Unauthenticated(), unauthenticated);
  const auto calls = gateway_->Calls();
  // The loop below indexes both lists with one counter, so it needs one record per call, refused
  // ones included, in the order made.
  ASSERT_EQ(calls.size(), std::size(cases));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The table has no separate flag: NOT_FOUND stands for a token that passed.
    const bool valid = cases[i].code == grpc::StatusCode::NOT_FOUND;
    EXPECT_EQ(calls[i].method, "CompleteJob");
    EXPECT_EQ(calls[i].token_valid, valid);
    EXPECT_EQ(calls[i].rejection.empty(), valid) << calls[i].rejection;
    // This records whether a bearer token was sent, not whether it was any good: "Bearer abc"
    // counts, while Basic credentials and a missing header do not.
    EXPECT_EQ(calls[i].had_token,
              cases[i].authorization.rfind("Basic", 0) != 0 && !cases[i].authorization.empty());
  }
  EXPECT_EQ(calls.back().client_id, "worker");
  EXPECT_EQ(calls.back().token_iat, iat);
}

TEST_F(SecuredGatewayTest, AJobFlowsWithAValidTokenOnEveryCall) {
  const std::string token = Bearer(Token(*server_, "s1", kAudience));
  const auto key = gateway_->CreateJob({.type = "secured"});
  // Two jobs, so that one can be completed and the other failed after a single activation.
  const auto other = gateway_->CreateJob({.type = "secured"});
  std::vector<std::int64_t> keys;
  // No token: the call must be refused before any job is touched, or the next activation would not
  // find both jobs.
  ASSERT_EQ(caller_->Activate("", "secured", keys).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(gateway_->Requests().empty()) << "a refused activation activates nothing";
  ASSERT_TRUE(caller_->Activate(token, "secured", keys).ok());
  // In the order of their creation. The maximum of 8 leaves room for both.
  ASSERT_EQ(keys, (std::vector<std::int64_t>{key, other}));
  EXPECT_TRUE(caller_->Complete(token, key).ok());
  EXPECT_TRUE(caller_->Fail(token, other).ok());
  EXPECT_EQ(gateway_->Job(key)->state, JobState::kCompleted);
  // Caller::Fail left one retry, so the job is on offer again.
  EXPECT_EQ(gateway_->Job(other)->state, JobState::kActivatable);
}

// Refusals ordered by the test hit calls whose token is good, first for one named method and then
// for any method.
TEST_F(SecuredGatewayTest, RejectsTheNextCallsOfOneMethodOnRequest) {
  const std::string token = Bearer(Token(*server_, "s1", kAudience));
  const auto key = gateway_->CreateJob({.type = "secured"});
  // Set before the activation on purpose: a call of another method must neither be refused nor use
  // up the count.
  gateway_->RejectNextCalls(1, "CompleteJob");
  std::vector<std::int64_t> keys;
  ASSERT_TRUE(caller_->Activate(token, "secured", keys).ok()) << "another method is not touched";
  ASSERT_EQ(keys.size(), 1u);
  const auto refused = caller_->Complete(token, key);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // The refused call did not reach the job, which is still activated and can be completed now.
  EXPECT_TRUE(caller_->Complete(token, key).ok()) << "only the next one";
  // Refusals made on request count here just as those for a bad token do.
  EXPECT_EQ(gateway_->Unauthenticated(), 1);
  const auto calls = gateway_->Calls();
  // Activation, refused completion, accepted completion: entry 1 is the refused one, and it shows
  // a valid token together with a rejection.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[1].token_valid) << "the token itself was good";
  EXPECT_FALSE(calls[1].rejection.empty());

  // Without a method name any call uses up the count: the failure and the activation take the two
  // refusals. The third call gets through and ends with NOT_FOUND, since the job was completed
  // above.
  gateway_->RejectNextCalls(2);
  EXPECT_EQ(caller_->Fail(token, key).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(caller_->Activate(token, "secured", keys).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(caller_->Fail(token, key).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(SecuredGatewayTest, AStreamNeedsAValidTokenAndThenGetsItsJobsOverTls) {
  // Makes new credentials for each stream, both trusting the test CA, so the two streams differ
  // only in the token.
  const auto tls = [&] {
    return grpc::SslCredentials({.pem_root_certs = support::ReadFile(pki_->ca_cert()),
                                 .pem_private_key = {},
                                 .pem_cert_chain = {}});
  };
  support::StreamClient refused(support::SmallWindowChannel(gateway_->address(), tls()),
                                {.type = "secured"});
  const auto status = refused.WaitDone(20s);
  // Empty when the stream had not ended within 20 s; it must be checked before the status is read.
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->error_code(), grpc::StatusCode::UNAUTHENTICATED) << status->error_message();

  support::StreamClient client(
      support::SmallWindowChannel(gateway_->address(), tls()),
      {.type = "secured", .authorization = Bearer(Token(*server_, "s1", kAudience))});
  // The refused stream is listed as well, so the second client's is entry 1. Waiting until it is
  // open makes sure the job is created with a stream there to take it.
  ASSERT_TRUE(gateway_->WaitUntil(
      [](const StandinSnapshot& s) { return s.streams.size() == 2 && s.streams[1].open(); }, 20s));
  const auto key = gateway_->CreateJob({.type = "secured"});
  ASSERT_TRUE(client.WaitForJobs(1, 20s));
  EXPECT_EQ(client.Keys(), (std::vector<std::int64_t>{key}));
  EXPECT_TRUE(refused.Keys().empty());

  const auto streams = gateway_->Streams();
  EXPECT_EQ(streams[0].status, grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(streams[0].jobsPushed, 0);
  const auto calls = gateway_->Calls();
  // One call per stream opened; a job pushed down an open stream adds none.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "StreamActivatedJobs");
  EXPECT_FALSE(calls[0].rejection.empty());
  EXPECT_TRUE(calls[1].token_valid);
}

// The gateway can be told to refuse tokens older than a given time, however long they still run.
TEST_F(SecuredGatewayTest, AcceptsOnlyTokensIssuedFromTheGivenTimeOn) {
  const std::string token = Token(*server_, "s1", kAudience);
  const std::int64_t iat = IssuedAt(token);
  const std::chrono::system_clock::time_point at{std::chrono::seconds(iat)};
  // The token's issue time is a whole second, so one second later is the nearest whole-second
  // cut-off that refuses it.
  gateway_->AcceptTokensIssuedFrom(at + 1s);
  const auto refused = caller_->Complete(Bearer(token));
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_NE(refused.error_message().find("issued before"), std::string::npos);
  // Within the token's second counts as from that time on.
  gateway_->AcceptTokensIssuedFrom(at + 900ms);
  // The cut-off counts by its whole second: with iat = 100, a cut-off of 100.9 still admits the
  // token and 101 does not. Without that, a token fetched just after the cut-off could be refused,
  // because its iat drops the fraction.
  EXPECT_EQ(caller_->Complete(Bearer(token)).error_code(), grpc::StatusCode::NOT_FOUND);
  gateway_->AcceptTokensIssuedFrom(at);
  EXPECT_EQ(caller_->Complete(Bearer(token)).error_code(), grpc::StatusCode::NOT_FOUND);
}

// The token is valid, so only the certificate can be the reason for the failure.
TEST_F(SecuredGatewayTest, AClientTrustingAnotherCaIsRefusedTheConnection) {
  // A second CA made the same way, which did not sign the gateway's certificate.
  auto stranger = support::TestPki::Make();
  ASSERT_TRUE(stranger.ok()) << stranger.error().message();
  Caller caller(gateway_->address(), (*stranger)->ca_cert());
  const auto status = caller.Complete(Bearer(Token(*server_, "s1", kAudience)));
  // UNAVAILABLE comes from the client's own side, when the TLS handshake fails. No request was
  // sent, so the gateway has no call to record.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  EXPECT_TRUE(gateway_->Calls().empty());
}

TEST_F(SecuredGatewayTest, TheBinaryIsSecuredByItsFlagsAndSwitchedThroughItsAdminSide) {
  // The same set-up as in the fixture, but given as flags. This process has its own clock, the
  // real one, so `now_` has no effect on it and the tokens must be fresh.
  auto spawned =
      StandinProcess::Spawn({"--tls-cert", pki_->server_cert(), "--tls-key", pki_->server_key(),
                             "--jwks-url", server_->jwks_url(), "--audience", kAudience});
  ASSERT_TRUE(spawned.ok()) << spawned.error().message();
  Caller caller((*spawned)->grpc_address(), pki_->ca_cert());
  const std::string token = Bearer(Token(*server_, "s1", kAudience));
  // The order of the calls from here on matters: the checks at the end pick them by index. This is
  // call 0, the wrong audience call 1 and the accepted one call 2.
  EXPECT_EQ(caller.Complete("").error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(caller.Complete(Bearer(Token(*server_, "s1", "another-api"))).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(caller.Complete(token).error_code(), grpc::StatusCode::NOT_FOUND);

  httplib::Client admin("127.0.0.1", (*spawned)->admin_port());
  admin.set_connection_timeout(5s);
  admin.set_read_timeout(10s);
  // One refusal for the next completion; it is used up by the call right after it, so the refusal
  // that follows has to come from the issue time.
  auto set = admin.Post("/faults/reject-calls", R"({"count":1,"method":"CompleteJob"})",
                        "application/json");
  ASSERT_TRUE(set && set->status == 200);
  EXPECT_EQ(caller.Complete(token).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // substr(7) drops "Bearer " to get at the bare token. One second past its issue time is enough
  // to shut it out.
  set =
      admin.Post("/faults/tokens-issued-from",
                 json{{"epochSeconds", IssuedAt(token.substr(7)) + 1}}.dump(), "application/json");
  ASSERT_TRUE(set && set->status == 200);
  EXPECT_EQ(caller.Complete(token).error_code(), grpc::StatusCode::UNAUTHENTICATED);

  auto calls = admin.Get("/calls");
  ASSERT_TRUE(calls && calls->status == 200);
  const json body = json::parse(calls->body);
  // Four of five: no token, wrong audience, the refusal on request and the issue time.
  EXPECT_EQ(body.at("unauthenticated"), 4);
  ASSERT_EQ(body.at("calls").size(), 5u);
  EXPECT_EQ(body["calls"][0].at("hadToken"), false);
  EXPECT_EQ(body["calls"][2].at("tokenValid"), true);
  EXPECT_EQ(body["calls"][2].at("clientId"), "worker");
  // Searches the whole answer and not single fields, so a token in any of them would be found.
  EXPECT_EQ(calls->body.find(token.substr(7)), std::string::npos) << "tokens are never kept";
}

// With default options the gateway speaks plain text and checks no token: the call goes on to the
// unknown job. It still notes that a token came, but neither calls it valid nor counts a refusal.
TEST(UnsecuredGatewayTest, TakesAnyCallAndRecordsWhetherItCarriedAToken) {
  GatewayStandin gateway;
  ASSERT_TRUE(gateway.Start().ok());
  auto stub = gw::Gateway::NewStub(
      grpc::CreateChannel(gateway.address(), grpc::InsecureChannelCredentials()));
  gw::CompleteJobRequest request;
  request.set_jobkey(1);
  gw::CompleteJobResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  context.AddMetadata("authorization", "Bearer whatever");
  EXPECT_EQ(stub->CompleteJob(&context, request, &response).error_code(),
            grpc::StatusCode::NOT_FOUND);
  const auto calls = gateway.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].had_token);
  EXPECT_FALSE(calls[0].token_valid) << "nothing was checked";
  EXPECT_EQ(gateway.Unauthenticated(), 0);
}

// Each case spoils one file and leaves the other good, so the error can only be about that one.
// `name` becomes part of the test's name, where gtest allows only letters, digits and underscores.
struct TlsFileCase {
  std::string name;
  bool big_cert = false;
  bool big_key = false;
  bool missing_key = false;
};

class TlsFileTest : public ::testing::TestWithParam<TlsFileCase> {};

// A file larger than any certificate chain or key stops the start with its name before gRPC sees
// it, as does one that is not there.
TEST_P(TlsFileTest, StartRefusesAnOversizedOrMissingFileByName) {
  const auto& c = GetParam();
  // A real certificate and key, so that the file not under test gives no error of its own.
  auto pki = support::TestPki::Make();
  ASSERT_TRUE(pki.ok()) << pki.error().message();
  support::TempDir dir("gateway_tls");
  ASSERT_TRUE(dir.ok());
  const std::string big = (dir / "big.pem").string();
  // One byte over the limit: 1 << 20 is 1048576, so this is the shortest file refused.
  ASSERT_TRUE(dir.Write("big.pem", std::string((1 << 20) + 1, '-')));
  StandinOptions options{.tls_cert_file = c.big_cert ? big : (*pki)->server_cert(),
                         .tls_key_file = c.big_key ? big : (*pki)->server_key()};
  // A path inside the temporary directory that is never written, so it cannot exist by chance.
  if (c.missing_key) options.tls_key_file = (dir / "absent.key").string();
  GatewayStandin gateway(options);

  auto started = gateway.Start();
  ASSERT_FALSE(started.ok());
  // The verb tells the cases apart: a missing file fails on "open", an oversized one on "read".
  // The whole text is compared, path included.
  const std::string want = c.missing_key
                               ? "open " + options.tls_key_file + ": no such file or directory"
                               : "read " + big + ": longer than 1048576 bytes";
  EXPECT_EQ(started.error().message(), want);
}

INSTANTIATE_TEST_SUITE_P(Files, TlsFileTest,
                         ::testing::Values(TlsFileCase{.name = "OversizedCertificate",
                                                       .big_cert = true},
                                           TlsFileCase{.name = "OversizedKey", .big_key = true},
                                           TlsFileCase{.name = "MissingKey", .missing_key = true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace marlit::standins::gateway
