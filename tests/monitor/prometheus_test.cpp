// The built worker with its monitoring listener, scraped by a real Prometheus server: the format
// is proven against its real consumer, and so is every query of the shipped Grafana dashboard.
// Redis, the platform stand-in and the gateway stand-in as in the end-to-end tests.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "e2e/worker_stack.h"
#include "monitor/prometheus_server.h"
#include "support/files.h"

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

  static std::string Encode(const std::string& text) {
    std::string encoded;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '_') {
        encoded += static_cast<char>(c);
      } else {
        encoded += fmt::format("%{:02X}", c);
      }
    }
    return encoded;
  }

  // Starts the server scraping the worker's listener.
  void StartPrometheus() {
    const std::string address = MonitorAddress();
    ASSERT_FALSE(address.empty()) << worker_->Log();
    auto prometheus = testing::PrometheusServer::Start({address});
    ASSERT_TRUE(prometheus.ok()) << prometheus.error().message();
    prometheus_ = std::move(*prometheus);
  }

  // The value of the single series `query` gives, or -1.
  double Query(const std::string& query) {
    auto answer = prometheus_->Api("/api/v1/query?query=" + Encode(query));
    if (!answer.ok()) return -1;
    const json& result = (*answer)["data"]["result"];
    if (!result.is_array() || result.size() != 1) return -1;
    return std::stod(result[0]["value"][1].get<std::string>());
  }

  std::unique_ptr<testing::PrometheusServer> prometheus_;
};

TEST_F(PrometheusScrape, ServerReadsTheWorkersCounts) {
  StartPrometheus();
  ASSERT_FALSE(HasFatalFailure());
  const std::string address = MonitorAddress();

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

// Every query of the dashboard's panels (collected from rows too).
void Queries(const json& panels, std::vector<std::pair<std::string, std::string>>& out) {
  for (const json& panel : panels) {
    if (panel.value("type", "") == "row") {
      Queries(panel.value("panels", json::array()), out);
      continue;
    }
    EXPECT_FALSE(panel.value("targets", json::array()).empty()) << panel.value("title", "");
    for (const json& target : panel.value("targets", json::array())) {
      out.emplace_back(panel.value("title", ""), target.value("expr", ""));
    }
  }
}

TEST_F(PrometheusScrape, EveryDashboardQueryParsesAndReturnsData) {
  const json dashboard =
      json::parse(support::ReadFile(MARLIT_SOURCE_DIR "/packaging/grafana/marlit-dashboard.json"));
  std::vector<std::pair<std::string, std::string>> queries;
  Queries(dashboard.at("panels"), queries);
  ASSERT_GE(queries.size(), 10u);

  StartPrometheus();
  ASSERT_FALSE(HasFatalFailure());
  const auto started = std::time(nullptr);
  // Rates need a sample from before the load beside one from after it.
  ASSERT_TRUE(WaitFor([&] { return Query("count_over_time(up[1m])") >= 2; }, 30s))
      << prometheus_->LogTail();
  // A small load in two rounds of jobs with a script and one whose device read fails: the first
  // makes every series, so that the second shows in rates (a series' first sample has no rate).
  ASSERT_TRUE(platform_->Override("GET", "/core/node/_id/dev-2", 500, "boom").ok());
  int posted = 0;
  int failed = 0;
  for (const int jobs : {1, kJobs}) {
    std::vector<std::int64_t> keys;
    for (int i = 0; i < jobs; ++i) {
      json config =
          json::array({{{"id", "dev-1"}, {"property", "temperature"}, {"value", "{#${t} + 1#}"}}});
      keys.push_back(PostJob({{"variables", json{{"#project", kProject}, {"t", 20 + i}}.dump()},
                              {"customHeaders", {{"config", config.dump()}}},
                              {"retries", 1}}));
    }
    keys.push_back(CreateJob(30, "dev-2"));
    for (auto key : keys) {
      const std::string state = WaitEnded(key).value("state", "");
      EXPECT_TRUE(state == "completed" || state == "incident") << state;
    }
    posted += jobs;
    ++failed;
    ASSERT_TRUE(WaitFor(
        [&] {
          return Query("marlit_jobs_completed_total") == posted &&
                 Query("marlit_jobs_failed_total") == failed;
        },
        30s))
        << prometheus_->LogTail();
    // A few scrapes after each round, so a rate window holds samples from both sides of it.
    const double scraped = Query("count_over_time(up[1m])");
    ASSERT_TRUE(WaitFor([&] { return Query("count_over_time(up[1m])") >= scraped + 3; }, 30s));
  }

  // As Grafana sends them: every instance, a rate window of a few scrapes.
  auto expand = [](std::string q) {
    for (const auto& [var, value] :
         {std::pair<std::string, std::string>{"$__rate_interval", "5s"}, {"$instance", ".+"}}) {
      for (auto at = q.find(var); at != std::string::npos; at = q.find(var, at + value.size())) {
        q.replace(at, var.size(), value);
      }
    }
    return q;
  };
  const auto ended = std::time(nullptr) + 1;
  for (const auto& [title, expr] : queries) {
    SCOPED_TRACE(title + ": " + expr);
    const std::string query = expand(expr);
    ASSERT_EQ(query.find('$'), std::string::npos) << "a variable the test does not know";
    auto answer = prometheus_->Api(fmt::format(
        "/api/v1/query_range?query={}&start={}&end={}&step=1", Encode(query), started, ended));
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    ASSERT_EQ((*answer)["status"], "success") << answer->dump();
    const json& result = (*answer)["data"]["result"];
    ASSERT_FALSE(result.empty()) << "no series";
    bool number = false;
    for (const json& series : result) {
      for (const json& point : series["values"]) {
        number = number || !std::isnan(std::stod(point[1].get<std::string>()));
      }
    }
    EXPECT_TRUE(number) << "only NaN: " << result.dump();
  }

  // The instance chooser's query.
  const std::string variable = dashboard["templating"]["list"][1]["definition"].get<std::string>();
  ASSERT_EQ(variable, "label_values(marlit_jobs_activated_total, instance)");
  auto instances = prometheus_->Api("/api/v1/label/instance/values?match[]=" +
                                    Encode("marlit_jobs_activated_total"));
  ASSERT_TRUE(instances.ok()) << instances.error().message();
  EXPECT_EQ((*instances)["data"].size(), 1u) << instances->dump();
}

}  // namespace
}  // namespace marlit::monitor
