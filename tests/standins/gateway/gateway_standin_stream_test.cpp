// The gateway stand-in's push side (StreamActivatedJobs), through the bare generated stub.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "activate.h"
#include "proto/gateway.grpc.pb.h"
#include "standins/gateway/gateway_standin.h"
#include "standins/gateway/process.h"
#include "support/stream_client.h"

namespace marlit::standins::gateway {
namespace {

namespace gw = ::gateway_protocol;
using namespace std::chrono_literals;
using support::SmallWindowChannel;
using support::StreamClient;
using support::StreamParams;

// Upper bound for the waits in these tests, and the deadline of Poll's call and of the FailJob
// call. It must stay well above the 1500 ms job timeout that one test waits out before a second
// push.
constexpr auto kWait = 20s;

// A job of about 2.9 KB on the wire: one fits in a client's 4 KiB window, two do not, so a client
// that does not read takes exactly one job and holds the write of a second pending.
JobSpec BigJob(const std::string& type, const std::string& tenant = kDefaultTenant) {
  // The variables come to 2810 characters: 8 before the padding, 2800 of padding and 2 after it.
  // Two such jobs need at least 5620 bytes against a window of 4096. Padding cut below half a
  // window would let a second job fit, and the tests that count on a pending write would no longer
  // get one.
  return {.type = type,
          .variables = R"({"pad":")" + std::string(2800, 'x') + R"("})",
          .tenantId = tenant};
}

// Polling claims what it returns, so checks on a job's waiting state have to come before this
// call. The request timeout stays at its default of -1, so an empty result comes back without a
// long poll. A failed call is recorded as a test failure, but the jobs read until then are still
// returned.
std::vector<gw::ActivatedJob> Poll(const std::string& address, const std::string& type,
                                   std::vector<std::string> tenants = {}) {
  auto stub =
      gw::Gateway::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  auto got = testing::Activate(
      *stub,
      {.type = type, .worker = "poller", .tenant_ids = std::move(tenants), .deadline = kWait});
  EXPECT_TRUE(got.status.ok()) << got.status.error_message();
  return got.jobs;
}

// Keeps order and repeats, so comparing the result with a literal vector also checks how many jobs
// came back.
std::vector<std::int64_t> KeysOf(const std::vector<gw::ActivatedJob>& jobs) {
  std::vector<std::int64_t> keys;
  for (const auto& job : jobs) keys.push_back(job.key());
  return keys;
}

class StreamStandinTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standin_.Start().ok()); }

  std::unique_ptr<StreamClient> Open(StreamParams params) {
    // The count has to be read before the client exists. Read afterwards, it could already include
    // the new stream, and the wait for a larger count would then run to its limit. This also
    // assumes that streams are opened one at a time.
    const auto before = standin_.Streams().size();
    auto client =
        std::make_unique<StreamClient>(SmallWindowChannel(standin_.address()), std::move(params));
    // Open once the stand-in has it registered, so a job created next can be pushed to it.
    EXPECT_TRUE(standin_.WaitUntil(
        [&](const StandinSnapshot& s) { return s.streams.size() > before; }, kWait));
    return client;
  }

  // Stream ids start at 1 and the list at 0. The record is a copy, so call this again to see later
  // changes; an id that is not registered yet makes at() throw.
  StreamRecord Stream(std::int64_t id) { return standin_.Streams().at(id - 1); }

  // Waits until every write to the stream has completed (a reading client's always do).
  bool Delivered(std::int64_t id) {
    return standin_.WaitUntil(
        [&](const StandinSnapshot& s) {
          // Also true at 0 == 0, so a true result does not show that a job was pushed. Callers
          // create the job first and then wait here for its write to finish.
          const auto& r = s.streams.at(id - 1);
          return r.jobsDelivered == r.jobsPushed;
        },
        kWait);
  }

  // Clients are locals of the test bodies, so they are destroyed before this member is.
  GatewayStandin standin_;
};

TEST_F(StreamStandinTest, PushesJobsAsTheyBecomeActivatableButNotTheBacklog) {
  // Same type and tenant as the jobs the stream will take, so only its creation before Open sets
  // it apart.
  const auto backlog = standin_.CreateJob({.type = "a"});
  auto client = Open({.type = "a", .worker = "w1", .timeout_ms = 45000, .fetch_variable = {"x"}});
  const auto created = standin_.CreateJob({.type = "a", .variables = R"({"x":1})", .retries = 2});
  ASSERT_TRUE(client->WaitForJobs(1, kWait));
  auto got = client->Jobs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key(), created);
  EXPECT_EQ(got[0].worker(), "w1");
  EXPECT_EQ(got[0].variables(), R"({"x":1})");
  EXPECT_EQ(got[0].tenantid(), kDefaultTenant);
  EXPECT_EQ(got[0].retries(), 2);

  auto job = standin_.Job(created);
  EXPECT_EQ(job->state, JobState::kActivated);
  EXPECT_EQ(job->activatedBy, Activation::kPushed);
  EXPECT_EQ(job->worker, "w1");
  EXPECT_EQ(job->activations, 1);
  EXPECT_EQ(job->pushes, 1);
  EXPECT_EQ(job->stream, 1);
  EXPECT_EQ(job->deadline, got[0].deadline());

  // Failed with retries left, it becomes activatable again and is pushed again. Only once the
  // stand-in has seen its first write complete: a stream with a write pending cannot take a job, so
  // a fail arriving before that (a slow sanitizer build) would have the job yielded to polling.
  ASSERT_TRUE(Delivered(1));
  // The job was created with 2 retries and is failed with 1 left, so the second push must carry 1.
  gw::FailJobRequest fail;
  fail.set_jobkey(created);
  fail.set_retries(1);
  gw::FailJobResponse failed;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kWait);
  ASSERT_TRUE(gw::Gateway::NewStub(
                  grpc::CreateChannel(standin_.address(), grpc::InsecureChannelCredentials()))
                  ->FailJob(&context, fail, &failed)
                  .ok());
  ASSERT_TRUE(client->WaitForJobs(2, kWait));
  // The same key appears twice because a new push delivers the same job again. The pushed counter
  // below therefore reaches 2 with a single job pushed.
  EXPECT_EQ(client->Keys(), (std::vector<std::int64_t>{created, created}));
  EXPECT_EQ(client->Jobs()[1].retries(), 1);
  EXPECT_EQ(standin_.Job(created)->activations, 2);

  // The job that waited before the stream opened is left to polling, not yielded.
  EXPECT_EQ(standin_.Job(backlog)->state, JobState::kActivatable);
  EXPECT_FALSE(standin_.Job(backlog)->yielded);
  const auto polled = Poll(standin_.address(), "a");
  EXPECT_EQ(KeysOf(polled), (std::vector<std::int64_t>{backlog}));
  EXPECT_EQ(standin_.Job(backlog)->activatedBy, Activation::kPolled);

  const auto record = Stream(1);
  EXPECT_EQ(record.type, "a");
  EXPECT_EQ(record.worker, "w1");
  EXPECT_EQ(record.timeout, 45000);
  EXPECT_EQ(record.fetchVariable, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(record.tenantIds.empty());
  EXPECT_TRUE(record.open());
  EXPECT_EQ(record.jobsPushed, 2);
  EXPECT_EQ(standin_.Counters().pushed, 2);
  EXPECT_EQ(standin_.Counters().yielded, 0);

  client->Cancel();
  ASSERT_TRUE(client->WaitDone(kWait).has_value());
  ASSERT_TRUE(
      standin_.WaitUntil([](const StandinSnapshot& s) { return !s.streams[0].open(); }, kWait));
  EXPECT_EQ(Stream(1).status, grpc::StatusCode::CANCELLED);
  EXPECT_GT(Stream(1).closed, 0);
}

TEST_F(StreamStandinTest, AClientThatDoesNotReadMakesJobsGoToAnotherStream) {
  auto idle = Open({.type = "a", .worker = "idle", .reading = false});
  auto busy = Open({.type = "a", .worker = "busy"});
  constexpr int kJobs = 20;
  for (int i = 0; i < kJobs; ++i) {
    // Without this wait the next job could arrive while the reading stream still has a write
    // pending. With the idle stream blocked as well, that job would be yielded, and the check for
    // zero yielded jobs would fail.
    standin_.CreateJob(BigJob("a"));
    // The reading stream can always take the next job.
    ASSERT_TRUE(Delivered(2));
  }
  // 18 is the fewest the reading stream can get, when the idle one took 2 of the 20. If the idle
  // one took only 1, the share is 19, so the exact number is waited for again below once it is
  // known.
  ASSERT_TRUE(busy->WaitForJobs(kJobs - 2, kWait));
  // The idle client holds at most one job in its window and one write pending (one only, when
  // its first write was still going out as the next job came); the reading stream took the rest.
  const auto idle_record = Stream(1);
  EXPECT_GE(idle_record.jobsPushed, 1);
  EXPECT_LE(idle_record.jobsPushed, 2) << "one job in its window, one write held pending";
  EXPECT_LE(idle_record.jobsDelivered, 1);
  const auto busy_pushed = Stream(2).jobsPushed;
  EXPECT_EQ(busy_pushed, kJobs - idle_record.jobsPushed);
  ASSERT_TRUE(busy->WaitForJobs(static_cast<std::size_t>(busy_pushed), kWait));
  EXPECT_EQ(busy->Keys().size(), static_cast<std::size_t>(busy_pushed));
  EXPECT_EQ(standin_.Counters().yielded, 0);
  EXPECT_EQ(standin_.Counters().pushed, kJobs);
  for (const auto& job : standin_.Jobs()) {
    EXPECT_EQ(job.state, JobState::kActivated);
    EXPECT_EQ(job.worker, job.stream == 1 ? "idle" : "busy");
  }
}

TEST_F(StreamStandinTest, AJobNoStreamCanTakeIsYieldedAndOnlyPollingGetsIt) {
  auto idle = Open({.type = "a", .reading = false});
  const auto first = standin_.CreateJob(BigJob("a"));
  // The first write must be complete before the next job is created. Otherwise that job would find
  // the stream busy and be yielded instead of becoming the pending write.
  ASSERT_TRUE(Delivered(1));
  const auto pending = standin_.CreateJob(BigJob("a"));
  // The job belongs to the stream as soon as its write starts, although the client has no room to
  // receive it.
  EXPECT_EQ(standin_.Job(pending)->stream, 1);
  const auto yielded = standin_.CreateJob(BigJob("a"));
  // Read without waiting: the test relies on the choice between pushing and yielding being made
  // before CreateJob returns.
  auto job = standin_.Job(yielded);
  EXPECT_EQ(job->state, JobState::kActivatable);
  EXPECT_TRUE(job->yielded);
  EXPECT_EQ(job->pushes, 0);
  EXPECT_EQ(standin_.Counters().yielded, 1);

  // A stream able to take jobs gets the next new job, never the yielded one.
  auto reader = Open({.type = "a"});
  const auto later = standin_.CreateJob({.type = "a"});
  ASSERT_TRUE(reader->WaitForJobs(1, kWait));
  ASSERT_TRUE(Delivered(2));
  EXPECT_EQ(reader->Keys(), (std::vector<std::int64_t>{later}));
  EXPECT_EQ(standin_.Job(yielded)->pushes, 0);

  const auto polled = Poll(standin_.address(), "a");
  // The two jobs pushed to the idle stream are still claimed, so the yielded one is all that
  // polling can find.
  EXPECT_EQ(KeysOf(polled), (std::vector<std::int64_t>{yielded}));
  job = standin_.Job(yielded);
  EXPECT_EQ(job->activatedBy, Activation::kPolled);
  EXPECT_FALSE(job->yielded);
  // Yielding is not counted as an activation; only the poll is.
  EXPECT_EQ(job->activations, 1);
  EXPECT_EQ(standin_.Job(first)->state, JobState::kActivated);
}

TEST_F(StreamStandinTest, AStreamClosedWithAWritePendingGivesThatJobBack) {
  auto idle = Open({.type = "a", .reading = false});
  const auto delivered = standin_.CreateJob(BigJob("a"));
  ASSERT_TRUE(Delivered(1));
  const auto pending = standin_.CreateJob(BigJob("a"));
  ASSERT_EQ(standin_.Job(pending)->stream, 1);
  // Opened before the cancel, so a stream able to take jobs exists at the moment the pending one
  // is given back. Otherwise the test could not show that such a job is kept from streams.
  auto reader = Open({.type = "a"});

  idle->Cancel();
  ASSERT_TRUE(idle->WaitDone(kWait).has_value());
  ASSERT_TRUE(standin_.WaitUntil(
      [](const StandinSnapshot& s) {
        return !s.streams[0].open() && s.counters.given_back_on_close == 1;
      },
      kWait));
  EXPECT_EQ(Stream(1).jobsGivenBack, 1);
  auto job = standin_.Job(pending);
  EXPECT_EQ(job->state, JobState::kActivatable);
  EXPECT_TRUE(job->yielded);
  // The job that reached the client stays claimed until its timeout.
  EXPECT_EQ(standin_.Job(delivered)->state, JobState::kActivated);

  // Given back, it is not pushed to the open stream; polling gets it.
  const auto later = standin_.CreateJob({.type = "a"});
  ASSERT_TRUE(reader->WaitForJobs(1, kWait));
  EXPECT_EQ(reader->Keys(), (std::vector<std::int64_t>{later}));
  EXPECT_EQ(KeysOf(Poll(standin_.address(), "a")), (std::vector<std::int64_t>{pending}));
  // The push that never reached the client still counts as an activation, and the poll is the
  // second. Pushes stay at 1 because the job was not offered to the reader.
  EXPECT_EQ(standin_.Job(pending)->activations, 2);
  EXPECT_EQ(standin_.Job(pending)->pushes, 1);
}

TEST_F(StreamStandinTest, AJobReadAndNotCompletedIsPushedAgainAfterItsTimeout) {
  // Long enough for the first write to have completed when the timeout passes, even on a slow
  // (sanitizer) build: a write still pending then would make the stand-in yield the job instead.
  auto client = Open({.type = "a", .timeout_ms = 1500});
  const auto key = standin_.CreateJob({.type = "a"});
  ASSERT_TRUE(client->WaitForJobs(1, kWait));
  ASSERT_TRUE(client->WaitForJobs(2, kWait));
  EXPECT_EQ(client->Keys(), (std::vector<std::int64_t>{key, key}));
  const auto jobs = client->Jobs();
  // The second push cannot come before the first deadline has passed, and it adds the full timeout
  // again. With a first deadline of D, the second is at least D + 1500.
  EXPECT_GE(jobs[1].deadline() - jobs[0].deadline(), 1500);
  EXPECT_EQ(standin_.Job(key)->pushes, 2);
}

TEST_F(StreamStandinTest, StreamsAndActivationsTakeOnlyTheirTenantsJobs) {
  auto plain = Open({.type = "a", .worker = "plain"});
  auto tenants = Open({.type = "a", .worker = "tenants", .tenant_ids = {"t1", "t2"}});
  struct Case {
    const char* tenant;
    std::int64_t stream;  // 0: none
  };
  // The stream numbers follow the order of opening above: plain is 1 and tenants is 2.
  const Case cases[] = {{kDefaultTenant, 1}, {"t1", 2}, {"t2", 2}, {"t3", 0}};
  std::vector<std::int64_t> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tenant);
    keys.push_back(standin_.CreateJob({.type = "a", .tenantId = c.tenant}));
    auto job = standin_.Job(keys.back());
    EXPECT_EQ(job->stream, c.stream);
    EXPECT_FALSE(job->yielded) << "no stream of its tenant is open: it simply waits";
    // Both t1 and t2 go to stream 2, so the write for t1 must finish before the t2 job is created,
    // or that job could be yielded. Case 0 has to be skipped because Delivered would look up index
    // -1 and throw.
    if (c.stream != 0) {
      ASSERT_TRUE(Delivered(c.stream));
    }
  }
  ASSERT_TRUE(plain->WaitForJobs(1, kWait));
  ASSERT_TRUE(tenants->WaitForJobs(2, kWait));
  EXPECT_EQ(plain->Jobs()[0].tenantid(), kDefaultTenant);
  EXPECT_EQ(tenants->Jobs()[0].tenantid(), "t1");
  EXPECT_EQ(tenants->Jobs()[1].tenantid(), "t2");

  // The t3 job is still waiting at this point, so the two empty answers also show that polling
  // does not hand out jobs of tenants it was not asked for.
  EXPECT_TRUE(Poll(standin_.address(), "a").empty()) << "no tenant given: the default one";
  EXPECT_TRUE(Poll(standin_.address(), "a", {"t1", kDefaultTenant}).empty());
  const auto polled = Poll(standin_.address(), "a", {"t3"});
  ASSERT_EQ(polled.size(), 1u);
  EXPECT_EQ(polled[0].key(), keys[3]);
  EXPECT_EQ(polled[0].tenantid(), "t3");
  // Reads the latest request, so no other poll may come between the t3 one and this check.
  EXPECT_EQ(standin_.Requests().back().tenantIds, (std::vector<std::string>{"t3"}));
  EXPECT_EQ(Stream(2).tenantIds, (std::vector<std::string>{"t1", "t2"}));
}

TEST_F(StreamStandinTest, AStalledStreamStaysOpenAndGetsNothing) {
  auto stalled = Open({.type = "a"});
  EXPECT_EQ(standin_.StallOpenStreams(), 1);
  const auto waiting = standin_.CreateJob({.type = "a"});
  auto job = standin_.Job(waiting);
  EXPECT_EQ(job->state, JobState::kActivatable);
  // Differs from a stream blocked by an unread job: a stalled stream leaves the job waiting,
  // without marking it as yielded.
  EXPECT_FALSE(job->yielded);
  EXPECT_EQ(standin_.Counters().pushed, 0);

  // The next stream opened stalls from the start; the one after works.
  standin_.StallNextStreams(1);
  // Uses up the single stall set above, so it has to be opened before the fresh stream.
  auto also_stalled = Open({.type = "a"});
  auto fresh = Open({.type = "a"});
  const auto pushed = standin_.CreateJob({.type = "a"});
  ASSERT_TRUE(fresh->WaitForJobs(1, kWait));
  EXPECT_EQ(fresh->Keys(), (std::vector<std::int64_t>{pushed}));
  // The older job was not pushed when a working stream opened; like any backlog, it is left to
  // polling.
  EXPECT_EQ(KeysOf(Poll(standin_.address(), "a")), (std::vector<std::int64_t>{waiting}));

  const auto streams = standin_.Streams();
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_TRUE(streams[0].stalled && streams[0].open());
  EXPECT_TRUE(streams[1].stalled && streams[1].open());
  EXPECT_FALSE(streams[2].stalled);
  EXPECT_TRUE(stalled->Keys().empty());
  EXPECT_TRUE(also_stalled->Keys().empty());
  // A zero wait only asks whether the stream has ended by now.
  EXPECT_FALSE(stalled->WaitDone(0ms).has_value()) << "no error ends a stalled stream";
}

TEST_F(StreamStandinTest, AnOlderGatewayAnswersUnimplemented) {
  standin_.SetStreamsUnimplemented(true);
  auto refused = std::make_unique<StreamClient>(SmallWindowChannel(standin_.address()),
                                                StreamParams{.type = "a"});
  const auto status = refused->WaitDone(kWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->error_code(), grpc::StatusCode::UNIMPLEMENTED) << status->error_message();
  // A refused call still leaves a record and takes id 1. The later Open therefore starts from a
  // count of 1 and waits for 2.
  ASSERT_EQ(standin_.Streams().size(), 1u);
  EXPECT_EQ(Stream(1).status, grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_FALSE(Stream(1).open());
  // Jobs are left to polling.
  const auto key = standin_.CreateJob({.type = "a"});
  EXPECT_EQ(KeysOf(Poll(standin_.address(), "a")), (std::vector<std::int64_t>{key}));

  standin_.SetStreamsUnimplemented(false);
  auto client = Open({.type = "a"});
  const auto pushed = standin_.CreateJob({.type = "a"});
  ASSERT_TRUE(client->WaitForJobs(1, kWait));
  EXPECT_EQ(client->Keys(), (std::vector<std::int64_t>{pushed}));
}

TEST_F(StreamStandinTest, StoppingTheGatewayEndsItsStreamsAndGivesBackPendingJobs) {
  auto idle = Open({.type = "a", .reading = false});
  // Listens for another type, so it cannot take the jobs meant for the idle stream. It reads,
  // which lets it see the end of its stream.
  auto reader = Open({.type = "b"});
  standin_.CreateJob(BigJob("a"));
  ASSERT_TRUE(Delivered(1));
  const auto pending = standin_.CreateJob(BigJob("a"));
  standin_.Stop();
  const auto status = reader->WaitDone(kWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(standin_.Job(pending)->state, JobState::kActivatable);
  EXPECT_EQ(standin_.Counters().given_back_on_close, 1);
  for (const auto& stream : standin_.Streams()) {
    EXPECT_FALSE(stream.open());
    EXPECT_EQ(stream.status, grpc::StatusCode::UNAVAILABLE);
  }
  // A client that reads nothing learns of the end only when it reads, or gives up.
}

TEST(StreamStandinProcessTest, TheBinarysSwitchesAndAdminSideCoverStreams) {
  using nlohmann::json;
  // Both switches act at once, and the refused stream must not use up the one stall. The expected
  // order is stream 1 refused, stream 2 stalled and stream 3 working.
  auto spawned = StandinProcess::Spawn({"--streams-unimplemented", "--stall-streams", "1"});
  ASSERT_TRUE(spawned.ok()) << spawned.error().message();
  const std::string address = (*spawned)->grpc_address();
  httplib::Client admin("127.0.0.1", (*spawned)->admin_port());
  admin.set_connection_timeout(5s);
  admin.set_read_timeout(10s);
  auto get = [&](const std::string& path) {
    auto res = admin.Get(path);
    EXPECT_TRUE(res && res->status == 200) << path;
    // Without a response the result is a null json, on which a later at() throws. A response with
    // another status is recorded as a failure, but its body is still parsed.
    return res ? json::parse(res->body) : json();
  };
  auto post = [&](const std::string& path, const json& body) {
    auto res = admin.Post(path, body.dump(), "application/json");
    EXPECT_TRUE(res && (res->status == 200 || res->status == 201)) << path;
    return res ? json::parse(res->body) : json();
  };
  StreamClient refused(SmallWindowChannel(address), {.type = "a"});
  const auto status = refused.WaitDone(kWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->error_code(), grpc::StatusCode::UNIMPLEMENTED);
  post("/faults/streams-unimplemented", {{"on", false}});

  StreamClient stalled(SmallWindowChannel(address), {.type = "a"});
  ASSERT_TRUE(stalled.WaitOpen(kWait));
  StreamClient working(SmallWindowChannel(address), {.type = "a", .tenant_ids = {"t1"}});
  ASSERT_TRUE(working.WaitOpen(kWait));
  const auto key = post("/jobs", {{"type", "a"}, {"tenantId", "t1"}}).at("key").get<std::int64_t>();
  ASSERT_TRUE(working.WaitForJobs(1, kWait));
  EXPECT_EQ(working.Keys(), (std::vector<std::int64_t>{key}));
  const json job = get("/jobs/" + std::to_string(key));
  EXPECT_EQ(job.at("activatedBy"), "pushed");
  EXPECT_EQ(job.at("stream"), 3);
  EXPECT_EQ(job.at("tenantId"), "t1");
  // The client can hold the job before the stand-in has counted its write: wait for the count.
  const auto counted = [&] {
    const json streams = get("/streams");
    // The size is checked first, so that index 2 is not read from a shorter list.
    return streams.size() >= 3 && streams[2].at("jobsDelivered") >= 1;
  };
  // Asks again every 5 ms until the count appears or kWait has passed. Running out of time is not
  // reported here; the jobsDelivered check at the end then fails.
  for (const auto deadline = std::chrono::steady_clock::now() + kWait;
       !counted() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }

  // Only stream 3 is newly stalled: stream 1 is closed and stream 2 was stalled already, so the
  // answer is 1 and not 2.
  EXPECT_EQ(post("/faults/stall-streams", {{"open", true}}).at("stalled"), 1);
  const auto waiting =
      post("/jobs", {{"type", "a"}, {"tenantId", "t1"}}).at("key").get<std::int64_t>();
  EXPECT_EQ(get("/jobs/" + std::to_string(waiting)).at("state"), "activatable");
  // Compares the whole object, so a counter added to the answer would fail this check too. The
  // waiting job adds to neither pushed nor yielded.
  EXPECT_EQ(get("/counters"), (json{{"pushed", 1}, {"yielded", 0}, {"givenBackOnClose", 0}}));
  const json listed = get("/streams");
  EXPECT_EQ(listed[0].at("status"), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(listed[1].at("stalled"), true);
  EXPECT_EQ(listed[1].at("open"), true);
  EXPECT_EQ(listed[2].at("tenantIds"), json::array({"t1"}));
  EXPECT_EQ(listed[2].at("jobsDelivered"), 1);
  EXPECT_EQ(listed[2].at("stalled"), true);
}

}  // namespace
}  // namespace marlit::standins::gateway
