// The built worker with its monitoring listener, scraped by a real Prometheus server: the format
// is proven against its real consumer. Redis, the platform stand-in and the gateway stand-in as in
// the end-to-end tests.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "e2e/worker_stack.h"
#include "monitor/prometheus_server.h"

namespace marlit::monitor {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kProject[] = "p1";
constexpr char kJobType[] = "monitor-update";
constexpr int kJobs = 3;

json Fixture() {
  json model = {{"id", "m1"},
                {"custom",
                 {{"schema",
                   {{"form", {"temperature"}},
                    {"properties", {{"temperature", {{"fieldType", "InputNumber"}}}}}}}}}};
  auto node = [](const char* id) {
    return json{{"id", id}, {"model", {{"id", "m1"}}}, {"custom", json::object()}};
  };
  return {{"projects",
           {{kProject,
             {{"nodes", {{"dev-1", node("dev-1")}, {"dev-2", node("dev-2")}}},
              {"models", {{"m1", model}}}}}}}};
}

// Waits until `done` holds, at most `timeout`.
template <class F>
bool WaitFor(F done, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

class PrometheusScrape : public e2e::WorkerStack {
 protected:
  PrometheusScrape()
      : WorkerStack({.project = kProject, .job_type = kJobType, .fixture = Fixture()}) {}

  void SetUp() override {
    WorkerStack::SetUp();
    if (HasFatalFailure()) return;
    StartWorker({{"Monitor", {{"Address", "127.0.0.1:0"}}}});
  }

  void TearDown() override {
    prometheus_.reset();
    WorkerStack::TearDown();
  }

  // The listener's address from the worker's log line "monitor: listening on HOST:PORT ...".
  std::string MonitorAddress() {
    std::smatch m;
    const std::regex line("monitor: listening on ([0-9.]+:[0-9]+)");
    std::string address;
    WaitFor(
        [&] {
          const std::string log = worker_->Log();
          if (std::regex_search(log, m, line)) address = m[1];
          return !address.empty() || !worker_->Running();
        },
        20s);
    return address;
  }

  std::int64_t CreateJob(int temperature, const char* device = "dev-1") {
    json config =
        json::array({{{"id", device}, {"property", "temperature"}, {"value", temperature}}});
    return PostJob({{"variables", json{{"#project", kProject}}.dump()},
                    {"customHeaders", {{"config", config.dump()}}},
                    {"retries", 1},
                    {"bpmnProcessId", "monitor-process"},
                    {"elementId", "Task_1"}});
  }

  std::string JobState(std::int64_t key) { return Job(key).value("state", ""); }

  // The value of the single series `query` gives, or -1.
  double Query(const std::string& query) {
    std::string encoded;
    for (unsigned char c : query) {
      if (std::isalnum(c) || c == '_') {
        encoded += static_cast<char>(c);
      } else {
        encoded += fmt::format("%{:02X}", c);
      }
    }
    auto answer = prometheus_->Api("/api/v1/query?query=" + encoded);
    if (!answer.ok()) return -1;
    const json& result = (*answer)["data"]["result"];
    if (!result.is_array() || result.size() != 1) return -1;
    return std::stod(result[0]["value"][1].get<std::string>());
  }

  std::unique_ptr<testing::PrometheusServer> prometheus_;
};

TEST_F(PrometheusScrape, ServerReadsTheWorkersCounts) {
  const std::string address = MonitorAddress();
  ASSERT_FALSE(address.empty()) << worker_->Log();
  auto prometheus = testing::PrometheusServer::Start({address});
  ASSERT_TRUE(prometheus.ok()) << prometheus.error().message();
  prometheus_ = std::move(*prometheus);

  // One job fails: its device cannot be read.
  ASSERT_TRUE(platform_->Override("GET", "/core/node/_id/dev-2", 500, "boom").ok());
  const std::int64_t failing = CreateJob(30, "dev-2");
  std::vector<std::int64_t> keys;
  for (int i = 0; i < kJobs; ++i) keys.push_back(CreateJob(20 + i));
  for (auto key : keys) {
    EXPECT_TRUE(WaitFor([&] { return JobState(key) == "completed"; }, 30s))
        << "job " << key << " is " << JobState(key) << "\n"
        << worker_->Log();
  }
  EXPECT_TRUE(WaitFor([&] { return JobState(failing) == "incident"; }, 30s))
      << "job " << failing << " is " << JobState(failing) << "\n"
      << worker_->Log();

  // Counts reach the server with a later scrape than the jobs' ends.
  EXPECT_TRUE(WaitFor(
      [&] {
        return Query("marlit_jobs_completed_total") == kJobs &&
               Query("marlit_jobs_failed_total") == 1;
      },
      30s))
      << "last values " << Query("marlit_jobs_completed_total") << ", "
      << Query("marlit_jobs_failed_total") << "\n"
      << prometheus_->LogTail();
  // The server parsed every scrape: the target is up and has no error.
  auto targets = prometheus_->Api("/api/v1/targets");
  ASSERT_TRUE(targets.ok()) << targets.error().message();
  const json& active = (*targets)["data"]["activeTargets"];
  ASSERT_EQ(active.size(), 1u) << targets->dump();
  EXPECT_EQ(active[0]["health"], "up") << active[0].dump();
  EXPECT_EQ(active[0]["lastError"], "") << active[0].dump();
  EXPECT_EQ(Query(R"(marlit_platform_requests_total{operation="FindNodeById",code="200"})"), kJobs);
  EXPECT_EQ(Query(R"(marlit_platform_requests_total{operation="FindNodeById",code="500"})"), 1);
  EXPECT_EQ(Query(R"(marlit_platform_requests_total{operation="UpdateNodeById",code="200"})"),
            kJobs);
  EXPECT_EQ(Query(R"(sum(marlit_platform_request_duration_seconds_count))"),
            Query(R"(sum(marlit_platform_requests_total))"));
  EXPECT_EQ(Query("marlit_cache_errors_total"), 0);
  EXPECT_EQ(Query("marlit_jobs_activated_total"), kJobs + 1);
  EXPECT_EQ(Query("marlit_job_duration_seconds_count"), kJobs + 1);
  EXPECT_EQ(Query("marlit_jobs_in_flight"), 0);
  EXPECT_EQ(Query("marlit_activation_failures_total"), 0);

  // The probes: the poll loop runs and the gateway and Redis answer.
  httplib::Client monitor("http://" + address);
  monitor.set_read_timeout(5s);
  auto live = monitor.Get("/healthz");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200) << live->body;
  auto ready = monitor.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;
  // Without Redis the worker is not ready, but still alive.
  redis_->Stop();
  ready = monitor.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_THAT(ready->body, HasSubstr("Redis did not answer PING")) << ready->body;
  EXPECT_EQ(monitor.Get("/healthz")->status, 200);
  EXPECT_GT(Query("process_resident_memory_bytes"), 0);
}

}  // namespace
}  // namespace marlit::monitor
