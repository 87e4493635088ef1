#pragma once
// The engine for tests of the engine client and the job worker: the gateway stand-in served
// in-process on a free loopback port, and a plaintext engine client to it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "errors/error.h"
#include "init/zeebe/client.h"
#include "init/zeebe/worker_options.h"
#include "standins/gateway/gateway_standin.h"

namespace marlit::support {

// The job type of the jobs and workers of these tests.
inline constexpr char kJobType[] = "update-property";
// The long poll of the tests' workers: a stop waits for the request in flight to end.
inline constexpr std::chrono::milliseconds kTestLongPoll{1000};

class StandinEngine {
 public:
  // Closes the client (unless a test already did) and stops the stand-in.
  ~StandinEngine() {
    if (cleanup_ && !closed_) cleanup_();
    gateway_.Stop();
  }

  // Starts the stand-in and makes the client.
  errors::Status Start(const init::zeebe::ClientOptions& options = {}) {
    if (auto started = gateway_.Start(); !started.ok()) return started;
    auto made = init::zeebe::NewZeebe(
        {.GatewayAddress = gateway_.address(), .UsePlaintextConnection = true}, options);
    if (!made.ok()) return made.error();
    client_ = made->client;
    cleanup_ = made->cleanup;
    return errors::Ok();
  }

  standins::gateway::GatewayStandin& gateway() { return gateway_; }
  const std::shared_ptr<init::zeebe::Client>& client() const { return client_; }

  // Closes the client, as the process does at its end; a second call shows what a second close
  // does.
  void CloseClient() {
    closed_ = true;
    if (cleanup_) cleanup_();
  }

  // `options` with this engine's job type where none is set, and the tests' short long poll in
  // place of the default one.
  static init::zeebe::JobWorkerOptions WorkerOptions(init::zeebe::JobWorkerOptions options = {}) {
    if (options.job_type.empty()) options.job_type = kJobType;
    if (options.request_timeout == init::zeebe::kDefaultRequestTimeout) {
      options.request_timeout = kTestLongPoll;
    }
    return options;
  }

  // `n` jobs of this engine's job type; their keys.
  std::vector<std::int64_t> CreateJobs(int n, standins::gateway::JobSpec spec = {}) {
    spec.type = kJobType;
    std::vector<std::int64_t> keys;
    for (int i = 0; i < n; ++i) keys.push_back(gateway_.CreateJob(spec));
    return keys;
  }

 private:
  standins::gateway::GatewayStandin gateway_;
  std::shared_ptr<init::zeebe::Client> client_;
  std::function<void()> cleanup_;
  bool closed_ = false;
};

}  // namespace marlit::support
