// The built worker against a secured cluster: a real OAuth2 authorization server (oidc-provider)
// issues the tokens; the engine client takes everything from the engine clients' environment
// variables.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/worker_stack.h"
#include "standins/oauth/process.h"
#include "support/test_pki.h"

namespace marlit::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using standins::oauth::OAuthServerProcess;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kProject[] = "p1";
constexpr char kJobType[] = "secured-update";
constexpr char kClientId[] = "marlit-worker";
constexpr char kSecret[] = "Zq8-secret-of-the-worker-41";
constexpr char kWrongSecret[] = "Wx3-wrong-secret-given-77";

json Fixture() {
  json model = {
      {"id", "m1"},
      {"custom",
       {{"schema", {{"form", {"note"}}, {"properties", {{"note", {{"fieldType", "Input"}}}}}}}}}};
  json node = {
      {"id", "dev-1"}, {"name", "device 1"}, {"model", {{"id", "m1"}}}, {"custom", json::object()}};
  return {{"projects", {{kProject, {{"nodes", {{"dev-1", node}}}, {"models", {{"m1", model}}}}}}}};
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

class SecuredCluster : public WorkerStack {
 protected:
  SecuredCluster()
      : WorkerStack({.project = kProject, .job_type = kJobType, .fixture = Fixture()}) {}

  std::int64_t NoteJob(const std::string& note) {
    const json config = json::array({{{"id", "dev-1"}, {"property", "note"}, {"value", note}}});
    return PostJob({{"variables", {{"#project", kProject}}},
                    {"customHeaders", {{"config", config.dump()}}},
                    {"retries", 3}});
  }

  // The engine client's variables for the plaintext stand-in and `server`, with `secret`.
  std::vector<std::string> Env(const OAuthServerProcess& server,
                               const std::string& secret = kSecret) {
    return {"ZEEBE_ADDRESS=" + gateway_->grpc_address(),
            "ZEEBE_INSECURE_CONNECTION=true",
            std::string("ZEEBE_CLIENT_ID=") + kClientId,
            "ZEEBE_CLIENT_SECRET=" + secret,
            "ZEEBE_AUTHORIZATION_SERVER_URL=" + server.token_url(),
            "ZEEBE_TOKEN_AUDIENCE=zeebe-api"};
  }
  // No Zeebe section: the variables alone say where and how.
  static json NoZeebeSection() { return {{"Zeebe", nullptr}}; }

  // Waits until `done` holds for the worker's log, at most `timeout`.
  bool WaitLog(const std::function<bool(const std::string&)>& done,
               std::chrono::seconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (done(worker_->Log())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done(worker_->Log());
  }

  // The gateway stand-in over TLS with `pki`'s certificate, checking tokens from `server`.
  void SecureGateway(const support::TestPki& pki, const OAuthServerProcess& server) {
    RestartGateway({"--tls-cert", pki.server_cert(), "--tls-key", pki.server_key(), "--jwks-url",
                    server.jwks_url(), "--audience", "zeebe-api", "--jwks-ca", pki.ca_cert(),
                    // No leeway: a token is refused from its expiry on, as a strict gateway does.
                    "--leeway", "0"});
  }
  // The variables of a secured cluster whose gateway and token endpoint `ca` vouches for, and
  // nothing else.
  std::vector<std::string> SecuredEnv(const OAuthServerProcess& server, const std::string& ca) {
    return {"ZEEBE_ADDRESS=" + gateway_->grpc_address(),
            "ZEEBE_CA_CERTIFICATE_PATH=" + ca,
            std::string("ZEEBE_CLIENT_ID=") + kClientId,
            std::string("ZEEBE_CLIENT_SECRET=") + kSecret,
            "ZEEBE_AUTHORIZATION_SERVER_URL=" + server.token_url(),
            "ZEEBE_TOKEN_AUDIENCE=zeebe-api"};
  }
  // What the gateway stand-in recorded of the calls: {"unauthenticated": n, "calls": [...]}.
  json Calls() {
    auto res = admin_->Get("/calls");
    EXPECT_TRUE(res && res->status == 200);
    return res && res->status == 200 ? json::parse(res->body) : json::object();
  }
  void RejectNext(int count, const std::string& method) {
    auto res = admin_->Post("/faults/reject-calls",
                            json{{"count", count}, {"method", method}}.dump(), "application/json");
    ASSERT_TRUE(res && res->status / 100 == 2) << (res ? res->body : "no answer");
  }

  static int Requests(const OAuthServerProcess& server, const std::string& outcome) {
    auto counts = server.TokenRequests();
    EXPECT_TRUE(counts.ok()) << counts.error().message();
    if (!counts.ok()) return -1;
    auto it = counts->find(outcome);
    return it == counts->end() ? 0 : it->second;
  }
};

// Both the gateway and the token endpoint carry certificates of a private CA; the variables are
// all the worker is told about the cluster.
TEST_F(SecuredCluster, AJobCompletesThroughTlsWithAPrivateCaAndOAuth) {
  auto pki = support::TestPki::Make();
  ASSERT_TRUE(pki.ok()) << pki.error().message();
  auto server = OAuthServerProcess::Spawn({.clients = {{kClientId, kSecret}},
                                           .tls_cert_file = (*pki)->server_cert(),
                                           .tls_key_file = (*pki)->server_key()});
  ASSERT_TRUE(server.ok()) << server.error().message();
  ASSERT_EQ((*server)->token_url().rfind("https://", 0), 0u);
  SecureGateway(**pki, **server);
  StartWorker(NoZeebeSection(), SecuredEnv(**server, (*pki)->ca_cert()));
  const json job = WaitEnded(NoteJob("over TLS"), 30s);
  EXPECT_EQ(job.value("state", ""), "completed") << worker_->Log();
  auto node = platform_->Node(kProject, "dev-1");
  ASSERT_TRUE(node.ok());
  EXPECT_EQ((*node)["custom"]["note"], "over TLS");
  const json calls = Calls();
  EXPECT_EQ(calls.value("unauthenticated", -1), 0) << calls.dump();
  for (const auto& call : calls["calls"]) EXPECT_TRUE(call.value("tokenValid", false)) << call;
  EXPECT_EQ(Requests(**server, "ok"), 1);
  EXPECT_THAT(worker_->Log(), Not(HasSubstr(kSecret)));
}

// Tokens that live 5 s, over 30 s of jobs: each is renewed half a second before it expires, so no
// call is refused, and the requests number about the run time over the lifetime.
TEST_F(SecuredCluster, ShortLivedTokensAreRenewedWithoutAFailedCall) {
  auto pki = support::TestPki::Make();
  ASSERT_TRUE(pki.ok()) << pki.error().message();
  auto server =
      OAuthServerProcess::Spawn({.clients = {{kClientId, kSecret}}, .token_lifetime = 5s});
  ASSERT_TRUE(server.ok()) << server.error().message();
  SecureGateway(**pki, **server);
  StartWorker(NoZeebeSection(), SecuredEnv(**server, (*pki)->ca_cert()));
  std::vector<std::int64_t> keys;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 30s) {
    keys.push_back(NoteJob("job " + std::to_string(keys.size())));
    std::this_thread::sleep_for(100ms);  // the pace of the jobs
  }
  for (auto key : keys) EXPECT_EQ(WaitEnded(key).value("state", ""), "completed");
  const double run =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const json calls = Calls();
  EXPECT_EQ(calls.value("unauthenticated", -1), 0) << calls.dump();
  const int ok = Requests(**server, "ok");
  std::cout << "tokens living 5 s: " << keys.size() << " jobs over " << run << " s, " << ok
            << " token requests, " << calls["calls"].size() << " gateway calls\n";
  // One at the start, then one each 4.5 s.
  EXPECT_GE(ok, static_cast<int>(run / 5.0));
  EXPECT_LE(ok, static_cast<int>(run / 4.5) + 2);
  EXPECT_EQ(Count(worker_->Log(), "level=error"), 0) << worker_->Log();
}

TEST_F(SecuredCluster, ARefusedCompletionIsSentAgainWithANewToken) {
  auto pki = support::TestPki::Make();
  ASSERT_TRUE(pki.ok()) << pki.error().message();
  auto server = OAuthServerProcess::Spawn({.clients = {{kClientId, kSecret}}});
  ASSERT_TRUE(server.ok()) << server.error().message();
  SecureGateway(**pki, **server);
  StartWorker(NoZeebeSection(), SecuredEnv(**server, (*pki)->ca_cert()));
  // A first job proves the token works; the next completion is refused once.
  ASSERT_EQ(WaitEnded(NoteJob("first")).value("state", ""), "completed") << worker_->Log();
  ASSERT_EQ(Requests(**server, "ok"), 1);
  RejectNext(1, "CompleteJob");
  const json job = WaitEnded(NoteJob("second"));
  EXPECT_EQ(job.value("state", ""), "completed") << worker_->Log();
  EXPECT_EQ(Requests(**server, "ok"), 2);
  EXPECT_EQ(Calls().value("unauthenticated", -1), 1);
  EXPECT_THAT(worker_->Log(), Not(HasSubstr("流程 [")));  // no job failure was reported
}

TEST_F(SecuredCluster, AGatewayCertificateOfAnotherCaIsNamedInTheLog) {
  auto ours = support::TestPki::Make();
  auto theirs = support::TestPki::Make();
  ASSERT_TRUE(ours.ok() && theirs.ok());
  auto server = OAuthServerProcess::Spawn({.clients = {{kClientId, kSecret}}});
  ASSERT_TRUE(server.ok()) << server.error().message();
  SecureGateway(**theirs, **server);
  StartWorker(NoZeebeSection(), SecuredEnv(**server, (*ours)->ca_cert()));
  const auto key = NoteJob("never");
  // The activation request waits for a connection until its deadline (20 s), while gRPC tries to
  // connect about every second; its refusal is logged once.
  ASSERT_TRUE(WaitLog(
      [](const std::string& log) {
        return log.find("activating jobs of type secured-update failed") != std::string::npos;
      },
      40s))
      << worker_->Log();
  const std::string log = worker_->Log();
  EXPECT_THAT(log, HasSubstr("level=error msg=\"grpc: Handshake failed with fatal error "
                             "SSL_ERROR_SSL: error:0A000086:SSL routines::certificate verify "
                             "failed"));
  EXPECT_EQ(Count(log, "certificate verify failed"), 1) << log;
  EXPECT_THAT(log, HasSubstr("(no connection to the gateway)"));
  EXPECT_EQ(Job(key).value("state", ""), "activatable");
}

TEST_F(SecuredCluster, AWrongSecretBacksOffAndAFixOnTheServerNeedsNoRestart) {
  auto server = OAuthServerProcess::Spawn({.clients = {{kClientId, kSecret}}});
  ASSERT_TRUE(server.ok()) << server.error().message();
  StartWorker(NoZeebeSection(), Env(**server, kWrongSecret));
  const auto key = NoteJob("after the fix");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitLog([](const std::string& log) { return Count(log, "invalid_client") >= 1; }))
      << worker_->Log();
  // Eight seconds of refusals: the backoff of failed activations (50 ms growing to 5 s) allows
  // about ten requests, where a request per call would make hundreds.
  std::this_thread::sleep_for(8s - (std::chrono::steady_clock::now() - started));
  const int refused = Requests(**server, "invalid_client");
  EXPECT_GE(refused, 3);
  EXPECT_LE(refused, 14);
  EXPECT_EQ(Job(key).value("state", ""), "activatable");
  const std::string log = worker_->Log();
  // One line from the token thread, one from the job worker: not one per attempt.
  EXPECT_EQ(Count(log, "invalid_client"), 2) << log;
  EXPECT_THAT(log, HasSubstr("zeebe: no access token from " + (*server)->issuer() +
                             ": the authorization server refused the token request: HTTP 401, "
                             "invalid_client"));
  EXPECT_THAT(log, HasSubstr("activating jobs of type secured-update failed: no access token"));

  // The server now takes the secret the worker has.
  ASSERT_TRUE((*server)->SetClientSecret(kClientId, kWrongSecret).ok());
  const auto fixed = std::chrono::steady_clock::now();
  const json job = WaitEnded(key, 20s);
  EXPECT_EQ(job.value("state", ""), "completed") << worker_->Log();
  EXPECT_LT(std::chrono::steady_clock::now() - fixed, 8s);
  worker_->Signal(SIGTERM);
  ASSERT_TRUE(worker_->Wait(30s).ok());
  const std::string all = worker_->Log();
  EXPECT_THAT(all, HasSubstr("zeebe: access token from " + (*server)->issuer() + " again after"));
  EXPECT_THAT(all, Not(HasSubstr(kWrongSecret)));
  EXPECT_THAT(all, Not(HasSubstr(kSecret)));
}

TEST_F(SecuredCluster, AnAuthorizationServerThatComesLateIsFoundWithinSeconds) {
  auto server = OAuthServerProcess::Create({.clients = {{kClientId, kSecret}}});
  ASSERT_TRUE(server.ok()) << server.error().message();
  StartWorker(NoZeebeSection(), Env(**server));
  const auto key = NoteJob("late server");
  ASSERT_TRUE(WaitLog([](const std::string& log) {
    return log.find("no answer from the authorization server") != std::string::npos;
  })) << worker_->Log();
  // The scenario itself: the server comes up ten seconds after the worker.
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(Job(key).value("state", ""), "activatable");
  ASSERT_TRUE((*server)->Start().ok()) << (*server)->LogTail();
  const auto up = std::chrono::steady_clock::now();
  const json job = WaitEnded(key, 20s);
  EXPECT_EQ(job.value("state", ""), "completed") << worker_->Log();
  // Token requests are at most 5 s apart by then; the job itself takes milliseconds.
  EXPECT_LT(std::chrono::steady_clock::now() - up, 7s) << worker_->Log();
  EXPECT_EQ(Count(worker_->Log(), "no answer from the authorization server"), 2)
      << worker_->Log();  // the token thread's line and the job worker's, once each
}

struct StartCase {
  const char* name;
  std::vector<std::string> env;
  std::string error;
};

class RefusedStart : public SecuredCluster, public ::testing::WithParamInterface<StartCase> {};

TEST_P(RefusedStart, LogsTheVariableAndExitsLikeOtherStartFailures) {
  const StartCase& c = GetParam();
  std::vector<std::string> env = c.env;
  for (auto& e : env) {
    if (auto at = e.find("$GATEWAY"); at != std::string::npos) {
      e.replace(at, 8, gateway_->grpc_address());
    }
    if (auto at = e.find("$DIR"); at != std::string::npos) e.replace(at, 4, dir_.string());
  }
  std::ofstream(dir_ / "not-a-ca.pem") << "just text\n";
  StartWorker(json::object(), env);
  auto status = worker_->Wait(30s);
  ASSERT_TRUE(status.ok()) << status.error().message() << "\n" << worker_->Log();
  EXPECT_EQ(*status, 1);  // as for every other start-up failure
  const std::string log = worker_->Log();
  EXPECT_THAT(log, HasSubstr("创建流程引擎客户端错误: " + c.error)) << log;
  EXPECT_THAT(log, Not(HasSubstr(kSecret)));
  EXPECT_THAT(log, Not(HasSubstr("bad-url")));
}

const std::string kId = std::string("ZEEBE_CLIENT_ID=") + kClientId;
const std::string kSec = std::string("ZEEBE_CLIENT_SECRET=") + kSecret;
const std::string kUrl = "ZEEBE_AUTHORIZATION_SERVER_URL=https://127.0.0.1:1/token";

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedStart,
    ::testing::Values(
        StartCase{"IdWithoutSecret",
                  {kId, kUrl},
                  "ZEEBE_CLIENT_SECRET is not set, but ZEEBE_CLIENT_ID is"},
        StartCase{"IdWithoutServer",
                  {kId, kSec},
                  "ZEEBE_AUTHORIZATION_SERVER_URL is not set, but ZEEBE_CLIENT_ID is"},
        StartCase{"SecretAlone", {kSec}, "ZEEBE_CLIENT_ID is not set, but ZEEBE_CLIENT_SECRET is"},
        StartCase{"ServerUrlThatDoesNotParse",
                  {kId, kSec, "ZEEBE_AUTHORIZATION_SERVER_URL=bad-url:/x y"},
                  "ZEEBE_AUTHORIZATION_SERVER_URL is not a URL"},
        StartCase{"InsecureNeitherTrueNorFalse",
                  {"ZEEBE_INSECURE_CONNECTION=yes"},
                  "ZEEBE_INSECURE_CONNECTION is neither true nor false"},
        StartCase{"KeepAliveNotANumber",
                  {"ZEEBE_KEEP_ALIVE=45s"},
                  "ZEEBE_KEEP_ALIVE is not a positive whole number of milliseconds"},
        StartCase{"CaFileMissing",
                  {"ZEEBE_ADDRESS=$GATEWAY", "ZEEBE_INSECURE_CONNECTION=false",
                   "ZEEBE_CA_CERTIFICATE_PATH=$DIR/missing-ca.pem"},
                  "ZEEBE_CA_CERTIFICATE_PATH cannot be read: No such file or directory"},
        StartCase{"CaFileWithoutCertificate",
                  {"ZEEBE_ADDRESS=$GATEWAY", "ZEEBE_INSECURE_CONNECTION=false",
                   "ZEEBE_CA_CERTIFICATE_PATH=$DIR/not-a-ca.pem"},
                  "ZEEBE_CA_CERTIFICATE_PATH holds no PEM certificate"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace marlit::e2e
