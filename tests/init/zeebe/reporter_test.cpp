/*
 * Checks how a finished job is reported to the engine: what is sent, what is logged, and what
 * happens when an answer is refused, late or cut off. The first tests drive a Reporter against a
 * double that records commands and keeps their callbacks until the test answers them, so the steps
 * follow in a fixed order without waiting. The later ones send through the real client to a
 * loopback gRPC gateway that can hold or refuse completions; there the work runs on several
 * threads, so shared results are guarded by mutexes and awaited through condition variables. Those
 * tests turn the hold on before sending and wait until the gateway has the call before closing
 * anything.
 */
#include "init/zeebe/reporter.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "init/zeebe/client.h"
#include "init/zeebe/worker.h"
#include "proto/gateway.grpc.pb.h"
#include "support/grpc_loopback.h"
#include "support/log_capture.h"
#include "support/sync.h"

namespace marlit::init::zeebe {
namespace {

namespace gw = ::gateway_protocol;
using namespace std::chrono_literals;

// With the default of 3 retries, a failure sent for the job is expected to carry 2. The process id
// is what appears in brackets in the expected log lines.
ActivatedJob Job(std::int64_t key, std::int32_t retries = 3) {
  ActivatedJob job;
  job.key = key;
  job.retries = retries;
  job.bpmnProcessId = "proc";
  return job;
}

// Commands whose answers the test gives, one at a time, in the order they were sent.
class HeldCommands final : public JobCommands {
 public:
  struct Sent {
    std::string kind;  // "complete" or "fail"
    std::int64_t key = 0;
    // Stays 0 for a completion, which carries no retry count.
    std::int32_t retries = 0;
    std::string text;  // variables or error message
    std::chrono::milliseconds timeout{};
  };

  // The blocking forms record nothing, so a report sent through them would be missing from sent()
  // and the comparison would fail.
  errors::Status CompleteJob(const util::Context&, std::int64_t, const std::string&) override {
    return errors::Error("not used");
  }
  errors::Status FailJob(const util::Context&, std::int64_t, std::int32_t,
                         const std::string&) override {
    return errors::Error("not used");
  }
  void CompleteJobAsync(std::int64_t key, std::string variables, std::chrono::milliseconds timeout,
                        Done done) override {
    Hold({"complete", key, 0, std::move(variables), timeout}, std::move(done));
  }
  void FailJobAsync(std::int64_t key, std::int32_t retries, std::string message,
                    std::chrono::milliseconds timeout, Done done) override {
    Hold({"fail", key, retries, std::move(message), timeout}, std::move(done));
  }

  // Answers the oldest command not answered yet.
  void Answer(errors::Status status) {
    // The callback is taken out under the lock but run after it is released. A refused completion
    // makes the reporter send a failure, which comes back into Hold and locks mu_ again; with the
    // lock still held that would deadlock.
    Done done;
    {
      std::lock_guard lock(mu_);
      // A failed assertion leaves only this function; the test body goes on.
      ASSERT_FALSE(waiting_.empty());
      done = std::move(waiting_.front());
      waiting_.pop_front();
    }
    done(std::move(status));
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  void Hold(Sent sent, Done done) {
    // One lock covers both pushes, so commands and callbacks are queued in the same order even
    // with several senders. Answers remove callbacks, while sent_ keeps the full record.
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(sent));
    waiting_.push_back(std::move(done));
  }

  mutable std::mutex mu_;
  std::vector<Sent> sent_;
  std::deque<Done> waiting_;
};

struct OutcomeCase {
  const char* name;
  bool complete;  // else the job is failed with "bad input"
  // One answer for each command the case expects, in sending order, so this has the same length as
  // sent. A missing command trips the assertion in Answer, and an extra one leaves the report in
  // flight at the final Drain.
  std::vector<errors::Status> answers;
  std::vector<std::string> sent;  // kind:text of each command
  std::vector<std::string> errors, debugs;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the raw bytes of the struct.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class ReporterOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(ReporterOutcomeTest, SendsLogsAndFallsBackAsTheAnswersSay) {
  const auto& c = GetParam();
  support::ScopedLogCapture capture(logger::Level::kDebug, "json");
  auto commands = std::make_shared<HeldCommands>();
  // Declared outside the inner block because the end callback refers to it; it outlives the
  // reporter, and a second call made during the reporter's destruction would be counted too.
  int ended = 0;
  {
    Reporter reporter(commands);
    if (c.complete) {
      reporter.Complete(Job(7), R"({"a":1})", [&] { ++ended; });
    } else {
      // The percent sign must reach both the command and the log unchanged, which it would not if
      // the message were used as a format string.
      reporter.Fail(Job(7), "bad input 100%", [&] { ++ended; });
    }
    // With the answers {kNotFound, kOk}, the first pass refuses the completion and the second
    // accepts the failure sent in its place. Key 7 stays listed and ended stays 0 in both passes,
    // since the two commands make up one report.
    for (const auto& answer : c.answers) {
      // The report is in flight until its last command is answered.
      EXPECT_EQ(reporter.Drain(Reporter::Clock::now()), std::vector<std::int64_t>{7});
      EXPECT_EQ(ended, 0);
      commands->Answer(answer);
    }
    EXPECT_TRUE(reporter.Drain(Reporter::Clock::now()).empty());
  }
  EXPECT_EQ(ended, 1);
  std::vector<std::string> sent;
  for (const auto& s : commands->sent()) {
    sent.push_back(s.kind + ":" + s.text);
    EXPECT_EQ(s.key, 7);
    EXPECT_EQ(s.timeout, kReportTimeout);
    if (s.kind == "fail") {
      // Job(7) starts with 3 retries, so 2 are left, whether the handler failed the job or its
      // completion was refused.
      EXPECT_EQ(s.retries, 2);
    }
  }
  EXPECT_EQ(sent, c.sent);
  EXPECT_EQ(capture.log().messages("error"), c.errors);
  EXPECT_EQ(capture.log().messages("debug"), c.debugs);
}

// The refusals use the text form the client gives to a gRPC status, which the loopback tests below
// check on real answers.
const errors::Status kOk = errors::Ok();
const errors::Status kNotFound = errors::Error("rpc error: code = NotFound desc = no job");
const errors::Status kDown = errors::Error("rpc error: code = Unavailable desc = down");

// A refused completion turns into a failure whose message is a fixed prefix plus the status text,
// and the same message is logged as an error. A refused failure is not sent again: it adds a
// second error line naming the job key. The end callback runs once in each case.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ReporterOutcomeTest,
    ::testing::Values(
        OutcomeCase{
            "Completed", true, {kOk}, {R"(complete:{"a":1})"}, {}, {"执行任务 [proc] 成功"}},
        OutcomeCase{
            "RefusedCompletionFailsTheJob",
            true,
            {kNotFound, kOk},
            {R"(complete:{"a":1})", "fail:发请求错误,rpc error: code = NotFound desc = no job"},
            {"流程 [proc] 发请求错误,rpc error: code = NotFound desc = no job"},
            {}},
        OutcomeCase{
            "RefusedCompletionAndRefusedFailure",
            true,
            {kNotFound, kDown},
            {R"(complete:{"a":1})", "fail:发请求错误,rpc error: code = NotFound desc = no job"},
            {"流程 [proc] 发请求错误,rpc error: code = NotFound desc = no job",
             "流程 [proc] 失败请求错误,fail job 7: rpc error: code = Unavailable desc = down"},
            {}},
        OutcomeCase{
            "Failed", false, {kOk}, {"fail:bad input 100%"}, {"流程 [proc] bad input 100%"}, {}},
        OutcomeCase{
            "RefusedFailure",
            false,
            {kDown},
            {"fail:bad input 100%"},
            {"流程 [proc] bad input 100%",
             "流程 [proc] 失败请求错误,fail job 7: rpc error: code = Unavailable desc = down"},
            {}}),
    [](const auto& info) { return info.param.name; });

TEST(ReporterTest, AfterTheCutARefusedCompletionIsLeftToTheEngine) {
  support::ScopedLogCapture capture(logger::Level::kDebug, "json");
  auto commands = std::make_shared<HeldCommands>();
  Reporter reporter(commands);
  reporter.Complete(Job(5), "{}");
  reporter.Complete(Job(3), "{}");
  // The keys come back in ascending order, not in the order of sending, which was 5 and then 3.
  EXPECT_EQ(reporter.Drain(Reporter::Clock::now()), (std::vector<std::int64_t>{3, 5}));
  reporter.Cut();
  // Answers go to the oldest command first, so job 5 is the cancelled one and job 3 is completed.
  commands->Answer(errors::Error("rpc error: code = Canceled desc = closing"));
  commands->Answer(kOk);
  EXPECT_TRUE(reporter.Drain(Reporter::Clock::now()).empty());
  EXPECT_EQ(commands->sent().size(), 2u);  // no failure sent
  EXPECT_TRUE(capture.log().messages("error").empty());
  // After the cut the refusal is logged at debug level, where the same kind of refusal before it
  // is an error.
  EXPECT_EQ(
      capture.log().messages("debug"),
      (std::vector<std::string>{"流程 [proc] 发请求错误,rpc error: code = Canceled desc = closing",
                                "执行任务 [proc] 成功"}));
}

// A gateway whose CompleteJob answers are held until the test releases them.
class SlowGateway final : public gw::Gateway::Service {
 public:
  // Hands out all offered keys in one batch, each key once, whatever number the request asks for.
  // With nothing offered the call ends at once without a message, and a key offered later waits
  // for the worker's next poll.
  grpc::Status ActivateJobs(grpc::ServerContext*, const gw::ActivateJobsRequest*,
                            grpc::ServerWriter<gw::ActivateJobsResponse>* writer) override {
    gw::ActivateJobsResponse batch;
    {
      std::lock_guard lock(mu_);
      while (!to_activate_.empty()) {
        auto* job = batch.add_jobs();
        job->set_key(to_activate_.front());
        job->set_retries(3);
        job->set_bpmnprocessid("proc");
        to_activate_.pop_front();
      }
    }
    if (batch.jobs_size() > 0) writer->Write(batch);
    return grpc::Status::OK;
  }
  grpc::Status CompleteJob(grpc::ServerContext* ctx, const gw::CompleteJobRequest* request,
                           gw::CompleteJobResponse*) override {
    // The wait below releases this lock while it sleeps, so other completions, failures and the
    // test's own calls get through while a completion is held.
    std::unique_lock lock(mu_);
    // Recorded before the hold starts, so WaitCompletes reports calls that have arrived, answered
    // or not.
    completes_.push_back(request->jobkey());
    cv_.notify_all();
    // Held until released, the call cancelled or the hold's bound passed.
    const auto bound = std::chrono::steady_clock::now() + hold_for_;
    while (hold_ && !ctx->IsCancelled() && std::chrono::steady_clock::now() < bound) {
      // Cancellation does not notify cv_, so the loop wakes every 5 ms to look at the context; a
      // release through Hold wakes it at once.
      cv_.wait_for(lock, 5ms);
    }
    // Counts calls that left the hold for whatever reason, cancellation and the passed bound
    // included.
    ++answered_;
    return complete_status_;
  }
  grpc::Status FailJob(grpc::ServerContext*, const gw::FailJobRequest* request,
                       gw::FailJobResponse*) override {
    std::lock_guard lock(mu_);
    fails_.push_back({request->jobkey(), request->retries(), request->errormessage()});
    cv_.notify_all();
    return grpc::Status::OK;
  }

  void Offer(std::int64_t key) {
    std::lock_guard lock(mu_);
    to_activate_.push_back(key);
  }
  // The bound is read when a completion arrives, so a new at_most does not change calls already
  // held, while releasing the hold frees those too.
  void Hold(bool hold, std::chrono::milliseconds at_most = 30s) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    hold_for_ = at_most;
    cv_.notify_all();
  }
  void RefuseCompletes(grpc::Status status) {
    std::lock_guard lock(mu_);
    complete_status_ = std::move(status);
  }
  int answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }
  bool WaitCompletes(std::size_t n) {
    return support::WaitFor(mu_, cv_, [&] { return completes_.size() >= n; });
  }
  struct Fail {
    std::int64_t key;
    std::int32_t retries;
    std::string message;
  };
  bool WaitFails(std::size_t n) {
    return support::WaitFor(mu_, cv_, [&] { return fails_.size() >= n; });
  }
  std::vector<Fail> fails() {
    std::lock_guard lock(mu_);
    return fails_;
  }

 private:
  // Guards the fields below; gRPC runs the service methods on its own threads, several at a time.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::int64_t> to_activate_;
  std::vector<std::int64_t> completes_;
  std::vector<Fail> fails_;
  bool hold_ = false;
  std::chrono::milliseconds hold_for_{};
  int answered_ = 0;  // completions answered
  grpc::Status complete_status_ = grpc::Status::OK;
};

class AsyncReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = support::ServeOnLoopback(gateway_, port_);
    ASSERT_TRUE(server_);
    client_ = std::make_shared<Client>(support::LoopbackChannel(port_), ClientOptions{});
  }
  void TearDown() override {
    // Released first so that held calls can return; otherwise closing and shutting down would have
    // to cut them. The client goes before the server it talks to.
    gateway_.Hold(false);
    if (client_) client_->Close().ok();
    client_.reset();
    server_->Shutdown(std::chrono::system_clock::now() + 5s);
  }

  // Sends a completion and returns a waiter for its outcome.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    // Counted apart from the status, since a second callback would merely overwrite the status and
    // go unnoticed.
    int calls = 0;
    std::optional<errors::Status> status;
    bool Wait() {
      return support::WaitFor(mu, cv, [&] { return status.has_value(); });
    }
  };
  std::shared_ptr<Outcome> SendComplete(std::int64_t key, std::chrono::milliseconds timeout) {
    // Shared with the callback, so an answer that comes after a failed assertion has ended the
    // test still writes to live memory.
    auto outcome = std::make_shared<Outcome>();
    client_->CompleteJobAsync(key, "{}", timeout, [outcome](errors::Status st) {
      std::lock_guard lock(outcome->mu);
      ++outcome->calls;
      outcome->status = std::move(st);
      outcome->cv.notify_all();
    });
    return outcome;
  }

  // Declared before server_, so it is destroyed after the server that calls into it.
  SlowGateway gateway_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<Client> client_;
};

TEST_F(AsyncReportTest, AnswersReachTheCallbackWithTheCommandsTexts) {
  auto ok = SendComplete(1, 10s);
  ASSERT_TRUE(ok->Wait());
  EXPECT_TRUE(ok->status->ok());

  gateway_.RefuseCompletes({grpc::StatusCode::NOT_FOUND, "no job 2"});
  auto refused = SendComplete(2, 10s);
  ASSERT_TRUE(refused->Wait());
  ASSERT_FALSE(refused->status->ok());
  EXPECT_EQ(refused->status->error().message(), "rpc error: code = NotFound desc = no job 2");

  // An answer that does not come within the command's own limit.
  gateway_.Hold(true);
  // The refusal set above still stands, but the hold keeps it from going out, so the 100 ms limit
  // decides the outcome.
  auto late = SendComplete(3, 100ms);
  ASSERT_TRUE(late->Wait());
  ASSERT_FALSE(late->status->ok());
  EXPECT_EQ(late->status->error().message(), "context deadline exceeded");
  EXPECT_TRUE(late->status->error().Is(errors::Code::kDeadlineExceeded));
}

TEST_F(AsyncReportTest, CloseCutsCommandsInFlightAndWaitsForTheirCallbacks) {
  gateway_.Hold(true);
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (int key = 1; key <= 5; ++key) outcomes.push_back(SendComplete(key, 10s));
  // Makes sure the five calls are under way at the gateway, so the close has something to cut.
  // Their own limit of 10 s is far enough off not to end them first.
  ASSERT_TRUE(gateway_.WaitCompletes(5));
  ASSERT_TRUE(client_->Close().ok());
  // Every callback has run, once, by the time Close returns.
  for (const auto& outcome : outcomes) {
    std::lock_guard lock(outcome->mu);
    EXPECT_EQ(outcome->calls, 1);
    ASSERT_TRUE(outcome->status.has_value());
    EXPECT_FALSE(outcome->status->ok());
  }
  // A command after the close ends at once, on the calling thread.
  auto after = SendComplete(6, 10s);
  ASSERT_TRUE(after->status.has_value());
  EXPECT_EQ(after->status->error().message(), "grpc: the client connection is closing");
  // The client goes while the gateway still holds the calls: nothing may call back into it.
  client_.reset();
}

TEST_F(AsyncReportTest, ARefusedCompletionIsFailedWithOneRetryFewer) {
  support::ScopedLogCapture capture(logger::Level::kInfo, "json");
  gateway_.RefuseCompletes({grpc::StatusCode::FAILED_PRECONDITION, "job 4 is not activated"});
  {
    Reporter reporter(client_);
    reporter.Complete(Job(4, 3), R"({"x":1})");
    // The gateway records the failure before its answer has travelled back, so the report may
    // still be in flight here; the Drain that follows is given up to 20 s to see it end.
    ASSERT_TRUE(gateway_.WaitFails(1));
    EXPECT_TRUE(reporter.Drain(Reporter::Clock::now() + 20s).empty());
  }
  const auto fails = gateway_.fails();
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].key, 4);
  EXPECT_EQ(fails[0].retries, 2);
  EXPECT_EQ(fails[0].message,
            "发请求错误,rpc error: code = FailedPrecondition desc = job 4 is not activated");
  EXPECT_EQ(capture.log().messages("error"),
            std::vector<std::string>{
                "流程 [proc] 发请求错误,rpc error: code = FailedPrecondition desc = job 4 is not "
                "activated"});
}

TEST_F(AsyncReportTest, AHandlerThreadIsFreeWhileItsReportIsInFlight) {
  gateway_.Hold(true);
  gateway_.Offer(1);
  gateway_.Offer(2);
  // These three are used by the handler by reference, so they are declared before the worker and
  // outlive it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::int64_t> started;
  auto worker =
      client_->NewJobWorker({.job_type = "t", .poll_interval = 10ms, .concurrency = 1},
                            [&](const util::Context&, JobClient& jobs, const ActivatedJob& job) {
                              {
                                std::lock_guard lock(mu);
                                started.push_back(job.key);
                                cv.notify_all();
                              }
                              jobs.Complete(job, "{}");
                            });
  ASSERT_TRUE(worker.ok());
  // One handler thread, and the first job's completion is held by the gateway: the second job
  // starts all the same.
  ASSERT_TRUE(support::WaitFor(mu, cv, [&] { return started.size() == 2; }));
  // Both completions are at the gateway while the hold is on, so neither report had ended when the
  // second job started.
  ASSERT_TRUE(gateway_.WaitCompletes(2));
  gateway_.Hold(false);
  EXPECT_TRUE((*worker)->AwaitClose());
}

TEST_F(AsyncReportTest, CloseWaitsForReportsWithinTheGraceAndNamesThoseLeft) {
  support::ScopedLogCapture capture(logger::Level::kDebug, "json");
  gateway_.Hold(true);
  gateway_.Offer(8);
  auto worker =
      client_->NewJobWorker({.job_type = "t", .poll_interval = 10ms, .shutdown_grace = 300ms},
                            [&](const util::Context&, JobClient& jobs, const ActivatedJob& job) {
                              jobs.Complete(job, "{}");
                            });
  ASSERT_TRUE(worker.ok());
  // Without this wait the close could come before the handler has sent its report, and there would
  // be nothing in flight to name.
  ASSERT_TRUE(gateway_.WaitCompletes(1));
  // The gateway holds the answer past the grace: the close gives up on it and says so.
  EXPECT_FALSE((*worker)->AwaitClose());
  EXPECT_EQ(capture.log().Count("job worker default: the shutdown grace of 0.3s ran out, reports "
                                "still in flight: 8"),
            1)
      << capture.log().All();
  // The client's close then cuts it; being cut, it is not failed.
  ASSERT_TRUE(client_->Close().ok());
  // The arrow reaches the unique_ptr inside the result, so this destroys the worker. The checks
  // after it then cover anything the worker's end might have sent or logged.
  worker->reset();
  EXPECT_TRUE(gateway_.fails().empty());
  EXPECT_TRUE(capture.log().messages("error").empty()) << capture.log().All();
}

TEST_F(AsyncReportTest, CloseWaitsForAReportThatEndsWithinTheGrace) {
  // The answer comes by itself, well within the grace but long after the handler returned.
  gateway_.Hold(true, 500ms);
  gateway_.Offer(9);
  auto worker =
      client_->NewJobWorker({.job_type = "t", .poll_interval = 10ms, .shutdown_grace = 20s},
                            [&](const util::Context&, JobClient& jobs, const ActivatedJob& job) {
                              jobs.Complete(job, "{}");
                            });
  ASSERT_TRUE(worker.ok());
  // The close must find the report in flight. The gateway answers about 500 ms after the call
  // arrived, against a grace of 20 s, so AwaitClose returns true.
  ASSERT_TRUE(gateway_.WaitCompletes(1));
  (*worker)->Close();
  EXPECT_TRUE((*worker)->AwaitClose());
  // Shows that AwaitClose did not return before the gateway had answered.
  EXPECT_EQ(gateway_.answered(), 1);
}

}  // namespace
}  // namespace marlit::init::zeebe
