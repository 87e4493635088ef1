#pragma once
// The built worker against real Redis, the platform stand-in and the gateway stand-in: what the
// tests that run the whole worker share. A test fixture derives from WorkerStack, gives the
// platform's data, and starts the worker with the configuration it needs.
//
//   class MyTest : public e2e::WorkerStack {
//    protected:
//     MyTest() : WorkerStack({.project = "p1", .job_type = "my-jobs", .fixture = Data()}) {}
//   };
//   TEST_F(MyTest, X) { StartWorker({{"Log", {{"Level", 5}}}}); ... PostJob(body) ... }

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/worker_process.h"
#include "standins/gateway/process.h"
#include "standins/platform/process.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace marlit::e2e {

struct WorkerStackOptions {
  std::string project;   // gets an access token in Redis
  std::string job_type;  // the worker's FlowTypeName, and the type PostJob gives
  nlohmann::json fixture = nlohmann::json::object({{"projects", nlohmann::json::object()}});
};

// The platform's data for `project`: one device, "dev-1", whose model "m1" has one text field,
// "note".
nlohmann::json NoteDeviceFixture(const std::string& project);

class WorkerStack : public ::testing::Test {
 protected:
  explicit WorkerStack(WorkerStackOptions options) : options_(std::move(options)) {}

  // Starts Redis (holding a token valid for an hour), the platform stand-in and the gateway.
  void SetUp() override;
  void TearDown() override;

  // Replaces the access token with one that expires after `valid_for`.
  void SeedToken(std::chrono::seconds valid_for);
  // Replaces the platform stand-in with one started with `options` (fixture and Redis filled in).
  void RestartPlatform(standins::platform::PlatformStandinOptions options);
  // Replaces the gateway stand-in with one started with `args` (its command-line flags).
  void RestartGateway(std::vector<std::string> args);
  // Starts the worker with a configuration for these services, `extra` merged into it (a null
  // member removes the key), and `env` ("NAME=value") added to its environment.
  void StartWorker(const nlohmann::json& extra = nlohmann::json::object(),
                   const std::vector<std::string>& env = {});

  // Creates a job from `body` (its "type" filled in when absent) and returns its key, or -1.
  std::int64_t PostJob(nlohmann::json body);
  // A job of the stack's project that sets dev-1's "note" (see NoteDeviceFixture) to "x".
  std::int64_t PostNoteJob();
  // The job as the gateway holds it, or an empty object.
  nlohmann::json Job(std::int64_t key);
  // Waits until the job is completed or an incident; a failure names the job and the worker log.
  nlohmann::json WaitEnded(std::int64_t key,
                           std::chrono::seconds timeout = std::chrono::seconds(30));

  const WorkerStackOptions options_;
  support::TempDir scratch_{"marlit-e2e"};
  const std::filesystem::path& dir_ = scratch_.path();
  std::unique_ptr<support::RedisServer> redis_;
  std::unique_ptr<standins::platform::PlatformStandin> platform_;
  std::unique_ptr<standins::gateway::StandinProcess> gateway_;
  std::unique_ptr<httplib::Client> admin_;
  std::unique_ptr<WorkerProcess> worker_;
};

}  // namespace marlit::e2e
