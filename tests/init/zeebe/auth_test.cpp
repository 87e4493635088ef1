// Gateway calls with an access token, against a gateway that records the authorization header
// and refuses tokens when told to.

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <thread>

#include "init/zeebe/client.h"
#include "proto/gateway.grpc.pb.h"
#include "support/grpc_loopback.h"
#include "support/log_capture.h"

namespace marlit::init::zeebe {
namespace {

namespace gw = ::gateway_protocol;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RecordingGateway final : public gw::Gateway::Service {
 public:
  grpc::Status CompleteJob(grpc::ServerContext* ctx, const gw::CompleteJobRequest*,
                           gw::CompleteJobResponse*) override {
    return Check(ctx);
  }
  grpc::Status FailJob(grpc::ServerContext* ctx, const gw::FailJobRequest*,
                       gw::FailJobResponse*) override {
    return Check(ctx);
  }
  grpc::Status ActivateJobs(grpc::ServerContext* ctx, const gw::ActivateJobsRequest*,
                            grpc::ServerWriter<gw::ActivateJobsResponse>* writer) override {
    if (auto st = Check(ctx); !st.ok()) return st;
    gw::ActivateJobsResponse batch;
    batch.add_jobs()->set_key(42);
    writer->Write(batch);
    return grpc::Status::OK;
  }

  void Reject(int n) {
    std::lock_guard lock(mu_);
    reject_ = n;
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  grpc::Status Check(grpc::ServerContext* ctx) {
    std::lock_guard lock(mu_);
    auto [from, to] = ctx->client_metadata().equal_range("authorization");
    seen_.emplace_back(from == to ? "(none)"
                                  : std::string(from->second.data(), from->second.size()));
    if (reject_ > 0) {
      --reject_;
      return {grpc::StatusCode::UNAUTHENTICATED, "token rejected"};
    }
    return grpc::Status::OK;
  }

  mutable std::mutex mu_;
  int reject_ = 0;
  std::vector<std::string> seen_;
};

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = support::ServeOnLoopback(gateway_, port_);
    ASSERT_TRUE(server_);
    tokens_ = std::make_shared<TokenCache>(
        [this](const std::atomic<bool>& abort) { return Fetch(abort); }, TokenCache::Options{});
    client_ = std::make_shared<Client>(support::LoopbackChannel(port_), ClientOptions{}, tokens_);
  }
  void TearDown() override {
    client_->Close().ok();
    server_->Shutdown(std::chrono::system_clock::now() + 5s);
  }

  oauth::FetchResult Fetch(const std::atomic<bool>& abort) {
    const int n = ++fetches_;
    while (hold_ && !abort) std::this_thread::sleep_for(2ms);
    if (abort) return {.outcome = oauth::FetchOutcome::kAborted};
    if (refuse_) {
      return {.outcome = oauth::FetchOutcome::kRefused,
              .error =
                  "the authorization server refused the token request: HTTP 401, "
                  "invalid_client",
              .kind = "refused"};
    }
    return {.outcome = oauth::FetchOutcome::kOk, .token = {"t" + std::to_string(n), 60s}};
  }
  static util::Context Live() { return util::Context::Background().WithTimeout(10s); }
  ActivateOutcome Activate(CallCanceller& canceller, std::vector<std::int64_t>& keys) {
    return client_->ActivateJobs({.type = "t", .max_jobs_to_activate = 1, .request_deadline = 20s},
                                 canceller, [&](std::vector<ActivatedJob> jobs) {
                                   for (auto& j : jobs) keys.push_back(j.key);
                                 });
  }

  RecordingGateway gateway_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<int> fetches_{0};
  std::atomic<bool> hold_{false};
  std::atomic<bool> refuse_{false};
  std::shared_ptr<TokenCache> tokens_;
  std::shared_ptr<Client> client_;
};

TEST_F(AuthTest, EveryCallCarriesTheSharedToken) {
  ASSERT_TRUE(client_->CompleteJob(Live(), 1, "{}").ok());
  ASSERT_TRUE(client_->FailJob(Live(), 2, 1, "boom").ok());
  CallCanceller canceller;
  std::vector<std::int64_t> keys;
  EXPECT_EQ(Activate(canceller, keys).end, ActivateEnd::kEnded);
  EXPECT_THAT(keys, ElementsAre(42));
  EXPECT_THAT(gateway_.seen(), ElementsAre("Bearer t1", "Bearer t1", "Bearer t1"));
  EXPECT_EQ(fetches_, 1);
}

TEST_F(AuthTest, ARefusedTokenIsReplacedAndTheCallSentOnceMore) {
  gateway_.Reject(1);
  ASSERT_TRUE(client_->CompleteJob(Live(), 1, "{}").ok());
  EXPECT_THAT(gateway_.seen(), ElementsAre("Bearer t1", "Bearer t2"));
  EXPECT_EQ(fetches_, 2);

  gateway_.Reject(1);
  CallCanceller canceller;
  std::vector<std::int64_t> keys;
  EXPECT_EQ(Activate(canceller, keys).end, ActivateEnd::kEnded);
  EXPECT_THAT(keys, ElementsAre(42));
  EXPECT_EQ(fetches_, 3);
}

TEST_F(AuthTest, ASecondRefusalIsAnError) {
  gateway_.Reject(2);
  auto st = client_->FailJob(Live(), 1, 0, "boom");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "rpc error: code = Unauthenticated desc = token rejected");
  EXPECT_EQ(gateway_.seen().size(), 2u);

  gateway_.Reject(2);
  CallCanceller canceller;
  std::vector<std::int64_t> keys;
  const auto outcome = Activate(canceller, keys);
  EXPECT_EQ(outcome.end, ActivateEnd::kFailed);
  EXPECT_THAT(outcome.error, HasSubstr("Unauthenticated"));
  EXPECT_EQ(gateway_.seen().size(), 4u);
}

TEST_F(AuthTest, WithoutATokenNoCallIsMade) {
  refuse_ = true;
  auto st = client_->CompleteJob(Live(), 1, "{}");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "no access token for the gateway: the authorization server refused the token "
            "request: HTTP 401, invalid_client");
  CallCanceller canceller;
  std::vector<std::int64_t> keys;
  const auto outcome = Activate(canceller, keys);
  EXPECT_EQ(outcome.end, ActivateEnd::kFailed);
  EXPECT_THAT(outcome.error, HasSubstr("invalid_client"));
  EXPECT_TRUE(gateway_.seen().empty());
  EXPECT_THAT(client_->CredentialsUnavailable(), HasSubstr("invalid_client"));
}

TEST_F(AuthTest, CancellingAnActivationEndsItsWaitForAToken) {
  hold_ = true;
  CallCanceller canceller;
  std::vector<std::int64_t> keys;
  ActivateOutcome outcome;
  std::thread poll([&] { outcome = Activate(canceller, keys); });
  while (fetches_ == 0) std::this_thread::sleep_for(1ms);
  const auto start = std::chrono::steady_clock::now();
  canceller.Cancel();
  poll.join();
  EXPECT_EQ(outcome.end, ActivateEnd::kCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(gateway_.seen().empty());
}

TEST_F(AuthTest, ClosingTheClientEndsCallsWaitingForAToken) {
  hold_ = true;
  errors::Status st;
  std::thread call([&] { st = client_->CompleteJob(Live(), 1, "{}"); });
  while (fetches_ == 0) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(client_->Close().ok());
  call.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(errors::Code::kCanceled));
}

TEST(NewZeebeSettings, AnUnusableCaFileStopsTheStartAndWarningsAreLogged) {
  support::ScopedLogCapture capture(logger::Level::kInfo);
  auto made = NewZeebe(ConnectionSettings{.address = "127.0.0.1:1",
                                          .ca_file = "/nonexistent/ca.pem",
                                          .warnings = {"something to know"}});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(),
            "创建流程引擎客户端错误: ZEEBE_CA_CERTIFICATE_PATH cannot be read: No such file or "
            "directory");
  EXPECT_EQ(capture.log().Count("zeebe: something to know"), 1) << capture.log().All();
}

}  // namespace
}  // namespace marlit::init::zeebe
