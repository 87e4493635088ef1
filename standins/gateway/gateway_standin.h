#pragma once
// A stand-in for the workflow engine's gateway, enough for the job worker: jobs are created
// through the admin side, offered to ActivateJobs (with long polling), reserved for their
// timeout, completed or failed (an incident at 0 retries). Every ActivateJobs request is recorded.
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
#include <vector>

#include "errors/error.h"
#include "token_check.h"

namespace grpc {
class Server;
}

namespace marlit::standins::gateway {

struct JobSpec {
  std::string type{};
  std::string customHeaders = "{}";  // JSON object text, sent as given
  std::string variables = "{}";      // JSON object text, sent as given
  std::int32_t retries = 3;
  std::string bpmnProcessId = "process";
  std::string elementId = "task";
};

enum class JobState { kActivatable, kActivated, kCompleted, kIncident };
const char* JobStateName(JobState state);

struct JobRecord {
  std::int64_t key = 0;
  JobSpec spec;
  JobState state = JobState::kActivatable;
  std::int32_t retries = 0;
  std::string errorMessage;         // of the last FailJob
  std::string completionVariables;  // of CompleteJob
  std::string worker;               // of the last activation
  std::int64_t deadline = 0;        // ms since the epoch, of the last activation
  int activations = 0;
};

struct ActivateRequestRecord {
  std::string type;
  std::string worker;
  std::int64_t timeout = 0;
  std::int32_t maxJobsToActivate = 0;
  std::vector<std::string> fetchVariable;
  std::int64_t requestTimeout = 0;
  int jobsReturned = 0;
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

  class Store;

 private:
  class Service;
  StandinOptions options_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  int port_ = 0;
};

}  // namespace marlit::standins::gateway
