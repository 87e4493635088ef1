#pragma once
// A stand-in for the workflow engine's gateway, enough for the job worker: jobs are created
// through the admin side, offered to ActivateJobs (with long polling), reserved for their
// timeout, completed or failed (an incident at 0 retries). Every ActivateJobs request is recorded.
// The job store outlives Stop, so a gateway stopped and started again keeps its jobs and port.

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

struct StandinOptions {
  int port = 0;  // 0: any free port, kept across Stop and Start
  // PEM files; both given: TLS, else plaintext.
  std::string tls_cert_file;
  std::string tls_key_file;
  // Long poll when a request asks for 0 ms.
  std::chrono::milliseconds default_long_poll{10000};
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
