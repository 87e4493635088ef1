#pragma once
// A stand-in for the workflow engine's gateway, enough for the job worker: jobs are created
// through the admin side, offered to ActivateJobs (with long polling), reserved for their
// timeout, completed or failed (an incident at 0 retries). Every ActivateJobs request is recorded.
// StreamActivatedJobs behaves like the engine's job push: a job is pushed when it becomes
// activatable (created, failed with retries left, timed out) to one open stream of its type and
// tenant that can take it, i.e. has no write still pending (HTTP/2 flow control is the
// back-pressure; streams are tried in turn). When none can, the job is yielded: it stays
// activatable for ActivateJobs only, and is not pushed while it waits. A job whose write had not
// completed when its stream closed is given back the same way. A job whose write completed stays
// claimed until its timeout, like a polled one. Jobs already waiting when a stream opens are not
// pushed to it. Every stream is recorded.
// The job store outlives Stop, so a gateway stopped and started again keeps its jobs and port.
// Secured like a gateway behind an identity service when given the authorization server's JWKS
// URL: every call must carry "authorization: Bearer <token>" with a token that passes the checks of
// token_check.h, or is answered UNAUTHENTICATED. Every call is recorded with its token's verdict.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "token_check.h"

namespace grpc {
class Server;
}

namespace marlit::standins::gateway {

// The engine's tenant of a job created without one.
inline constexpr const char* kDefaultTenant = "<default>";

struct JobSpec {
  std::string type{};
  std::string customHeaders = "{}";  // JSON object text, sent as given
  std::string variables = "{}";      // JSON object text, sent as given
  std::int32_t retries = 3;
  std::string bpmnProcessId = "process";
  std::string elementId = "task";
  std::string tenantId = kDefaultTenant;
};

enum class JobState { kActivatable, kActivated, kCompleted, kIncident };

// How a job was last activated.
enum class Activation { kNone, kPolled, kPushed };

struct JobRecord {
  std::int64_t key = 0;
  JobSpec spec;
  JobState state = JobState::kActivatable;
  std::int32_t retries = 0;
  std::string errorMessage;                    // of the last FailJob
  std::string completionVariables;             // of CompleteJob
  std::string worker;                          // of the last activation
  std::int64_t deadline = 0;                   // ms since the epoch, of the last activation
  int activations = 0;                         // polled and pushed
  Activation activatedBy = Activation::kNone;  // the last activation
  std::int64_t stream = 0;  // the stream of the last push (StreamRecord::id); 0: none yet
  int pushes = 0;           // activations by a push (including those given back)
  // Given back by a push (no stream could take it, or its stream closed first): activatable for
  // ActivateJobs only until it is activated again.
  bool yielded = false;
};

struct ActivateRequestRecord {
  std::string type;
  std::string worker;
  std::int64_t timeout = 0;
  std::int32_t maxJobsToActivate = 0;
  std::vector<std::string> fetchVariable;
  std::int64_t requestTimeout = 0;
  std::vector<std::string> tenantIds;
  int jobsReturned = 0;
};

// One StreamActivatedJobs call, from its opening to its end.
struct StreamRecord {
  std::int64_t id = 0;  // 1, 2, ... in the order the streams opened
  std::string type;
  std::string worker;
  std::int64_t timeout = 0;
  std::vector<std::string> fetchVariable;
  std::vector<std::string> tenantIds;
  std::int64_t opened = 0;  // ms since the epoch
  std::int64_t closed = 0;  // ms since the epoch; 0 while it is open
  // The status it ended with, or was refused with (UNIMPLEMENTED, UNAUTHENTICATED, ...); OK
  // while open. Client cancellation shows as CANCELLED.
  int status = 0;
  bool stalled = false;
  int jobsPushed = 0;     // writes started
  int jobsDelivered = 0;  // writes completed: the jobs reached the client's transport
  int jobsGivenBack = 0;  // writes not completed when the stream closed
  bool open() const { return closed == 0 && status == 0; }
};

struct PushCounters {
  int pushed = 0;               // jobs activated by a push (writes started)
  int yielded = 0;              // jobs no open stream could take
  int given_back_on_close = 0;  // pushed jobs whose stream closed before their write completed
};

// Everything WaitUntil can look at, taken under one lock.
struct StandinSnapshot {
  std::vector<JobRecord> jobs;
  std::vector<ActivateRequestRecord> requests;
  std::vector<StreamRecord> streams;
  PushCounters counters;
};

// One call as the stand-in judged its credentials (the token itself is never kept).
struct CallRecord {
  std::string method{};      // "ActivateJobs", "CompleteJob", "FailJob"
  bool had_token = false;    // an authorization header with a bearer token
  bool token_valid = false;  // the token passed every check (only a secured stand-in checks)
  std::string rejection{};   // why the call was answered UNAUTHENTICATED; empty when it was not
  std::int64_t token_iat = 0;
  std::string client_id{};
};

struct StandinOptions {
  int port = 0;  // 0: any free port, kept across Stop and Start
  // PEM files; both given: TLS, else plaintext.
  std::string tls_cert_file;
  std::string tls_key_file;
  // Long poll when a request asks for 0 ms.
  std::chrono::milliseconds default_long_poll{10000};
  // A JWKS URL secures the stand-in (see token_check.h for the rest).
  TokenCheckOptions token_check{};
};

class GatewayStandin {
 public:
  explicit GatewayStandin(StandinOptions options = {});
  ~GatewayStandin();
  GatewayStandin(const GatewayStandin&) = delete;
  GatewayStandin& operator=(const GatewayStandin&) = delete;

  // Serves on 127.0.0.1; again on the same port after Stop.
  errors::Status Start();
  // Ends pending long polls and stops serving; jobs are kept.
  void Stop();
  bool running() const;

  int port() const;
  std::string address() const;  // 127.0.0.1:port

  std::int64_t CreateJob(JobSpec spec);
  std::optional<JobRecord> Job(std::int64_t key) const;
  std::vector<JobRecord> Jobs() const;
  std::vector<ActivateRequestRecord> Requests() const;

  // Fault switch: the next `count` ActivateJobs requests are recorded and answered at once with
  // the status `code` (a gRPC status code, e.g. 8 RESOURCE_EXHAUSTED for back-pressure).
  void RefuseActivations(int count, int code, std::string message);

  // Fault switch: the streams open now stall until they close: accepted and held open, never
  // chosen for a push, so jobs go on as if they did not exist (see StallNextStreams).
  // Returns how many stalled.
  int StallOpenStreams();
  // Fault switch: the next `count` streams opened stall from the start.
  void StallNextStreams(int count);
  // Fault switch: StreamActivatedJobs answers UNIMPLEMENTED, like a gateway older than the call.
  void SetStreamsUnimplemented(bool on);

  std::vector<StreamRecord> Streams() const;
  PushCounters Counters() const;

  // Fault switch: the next `count` calls (of `method` only, when given: "CompleteJob", ...) are
  // answered UNAUTHENTICATED whatever token they carry.
  void RejectNextCalls(int count, std::string method = "");
  // Fault switch: tokens issued before `from` (their `iat`, compared in whole seconds) are refused.
  void AcceptTokensIssuedFrom(std::chrono::system_clock::time_point from);

  // The last calls received (at most 10,000), oldest first.
  std::vector<CallRecord> Calls() const;
  // Calls answered UNAUTHENTICATED so far.
  int Unauthenticated() const;
  bool secured() const { return !options_.token_check.jwks_url.empty(); }

  // Waits until `done` holds for the jobs and requests (checked on every change), at most
  // `timeout`; returns whether it held.
  bool WaitUntil(const std::function<bool(const std::vector<JobRecord>&,
                                          const std::vector<ActivateRequestRecord>&)>& done,
                 std::chrono::milliseconds timeout) const;
  // The same, over jobs, requests, streams and counters.
  bool WaitUntil(const std::function<bool(const StandinSnapshot&)>& done,
                 std::chrono::milliseconds timeout) const;

  class Store;

 private:
  class Service;
  StandinOptions options_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  // Runs every write and end of a stream outside the store's lock, and the job timeouts that
  // make jobs pushable again; owned here, started by Start and joined by Stop.
  std::thread pusher_;
  mutable std::mutex mu_;
  int port_ = 0;
};

}  // namespace marlit::standins::gateway
