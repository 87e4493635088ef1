// The built worker end to end: real Redis, the platform stand-in and the gateway stand-in, jobs
// created through the gateway's admin side and their outcome read back from it.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/worker_stack.h"
#include "support/files.h"

namespace marlit::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kProject[] = "p1";
constexpr char kJobType[] = "e2e-update";

json Fixture() {
  json model = {{"id", "m1"},
                {"custom",
                 {{"schema",
                   {{"form", {"temperature", "note", "status"}},
                    {"properties",
                     {{"temperature", {{"fieldType", "InputNumber"}}},
                      {"note", {{"fieldType", "Input"}}},
                      {"status", {{"fieldType", "Select"}}}}}}}}}};
  json noform = {{"id", "m-noform"}, {"custom", {{"schema", {{"properties", json::object()}}}}}};
  auto node = [](const std::string& id, const std::string& model, json custom) {
    return json{{"id", id},
                {"name", "device " + id},
                {"model", {{"id", model}}},
                {"custom", std::move(custom)}};
  };
  json nodes = {{"dev-1", node("dev-1", "m1", {{"temperature", 10}, {"serial", "S1"}})},
                {"dev-2", node("dev-2", "m1", {{"status", 0}})},
                {"dev-3", node("dev-3", "m1", json::object())},
                {"dev-9", node("dev-9", "m-noform", json::object())}};
  return {{"projects",
           {{kProject,
             {{"nodes", nodes},
              {"models", {{"m1", model}, {"m-noform", noform}}},
              {"users", {{"u1", {{"id", "u1"}, {"name", "Alice"}}}}},
              {"systemVariables", {{{"uid", "limit"}, {"type", "number"}, {"value", 42}}}}}}}}};
}

// How often `needle` occurs in `text`.
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

class EndToEnd : public WorkerStack {
 protected:
  EndToEnd() : WorkerStack({.project = kProject, .job_type = kJobType, .fixture = Fixture()}) {}

  // Creates a job whose custom headers hold `config` (a JSON text) under "config", unless
  // `headers` is given.
  std::int64_t CreateJob(const json& variables, const json& config, int retries = 1,
                         std::optional<json> headers = std::nullopt) {
    return PostJob(
        {{"variables", variables},
         {"customHeaders", headers ? *headers
                                   : json{{"config", config.is_string() ? config.get<std::string>()
                                                                        : config.dump()}}},
         {"retries", retries},
         {"bpmnProcessId", "e2e-process"},
         {"elementId", "Task_1"}});
  }

  // Waits until `n` jobs have been started by the worker (its debug line per job's headers).
  bool WaitStarted(int n) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (Count(worker_->Log(), "头数据") < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    return Count(worker_->Log(), "头数据") == n;
  }

  json Custom(const std::string& id) {
    auto node = platform_->Node(kProject, id);
    if (!node.ok()) return json();
    return (*node)["custom"];
  }

  // Creates `n` jobs that each write "job <first + i>" into the note of one of three devices, and
  // returns their keys.
  std::vector<std::int64_t> CreateNoteJobs(int first, int n) {
    static const char* const kDevices[] = {"dev-1", "dev-2", "dev-3"};
    std::vector<std::int64_t> keys;
    for (int i = first; i < first + n; ++i) {
      const json config = json::array(
          {{{"id", kDevices[i % 3]}, {"property", "note"}, {"value", "job " + std::to_string(i)}}});
      keys.push_back(CreateJob({{"#project", kProject}}, config, 3));
    }
    return keys;
  }

  // The PATCH bodies the platform was sent, by the note they wrote.
  std::map<std::string, int> NotesWritten() {
    std::map<std::string, int> notes;
    auto requests = platform_->Requests();
    EXPECT_TRUE(requests.ok());
    if (!requests.ok()) return notes;
    for (const auto& r : *requests) {
      if (r.method != "PATCH") continue;
      ++notes[json::parse(r.body)["custom"].value("note", "")];
    }
    return notes;
  }
};

TEST_F(EndToEnd, JobWithSeveralDevicesCompletesAndMergesCustomProperties) {
  StartWorker();
  // Raw variables text, so the exact numbers can be checked in the completion.
  const std::string variables =
      R"({"#project":"p1","big":9007199254740993,"ratio":1.0,"readings":[3,9,4],)"
      R"("who":{"#$user":{"id":"u1","_tableName":"user"}},"t":21.5})";
  json config = json::array({
      {{"id", "dev-1"}, {"property", "temperature"}, {"value", "${t}"}},
      {{"id", "dev-1"},
       {"property", "note"},
       {"value", "max {#_.max(${readings})#} by {{who.#$user.name}}"}},
      {{"id", "dev-1"}, {"property", "unknown"}, {"value", "dropped"}},
      {{"id", "dev-2"}, {"property", "status"}, {"value", "${x.#$systemVariable.limit}"}},
      {{"id", "dev-2"}, {"property", "note"}, {"value", "{{#$time,date}}"}},
  });
  const auto key = CreateJob(variables, config, 3);
  ASSERT_NE(key, -1);

  json job = WaitEnded(key);
  ASSERT_EQ(job.value("state", ""), "completed") << job.dump() << worker_->Log();

  json dev1 = Custom("dev-1");
  EXPECT_EQ(dev1["temperature"], 21.5);
  EXPECT_EQ(dev1["note"], "max 9 by Alice");
  EXPECT_EQ(dev1["serial"], "S1");  // kept from the device's current custom object
  EXPECT_FALSE(dev1.contains("unknown"));
  json dev2 = Custom("dev-2");
  EXPECT_EQ(dev2["status"], 42);
  EXPECT_EQ(dev2["note"].get<std::string>().size(), 10u);  // YYYY-MM-DD

  // Completed with the job's own variables, numbers exactly as they came.
  ASSERT_TRUE(job["completionVariables"].is_object()) << job.dump();
  const std::string completed = job["completionVariables"].dump();
  EXPECT_EQ(job["completionVariables"]["big"].dump(), "9007199254740993");
  EXPECT_EQ(job["completionVariables"].size(), json::parse(variables).size()) << completed;

  // Each device read once and written once, every call naming the project with its token.
  auto requests = platform_->Requests();
  ASSERT_TRUE(requests.ok());
  int patches = 0;
  for (const auto& r : *requests) {
    ASSERT_NE(r.Header("x-request-project"), nullptr) << r.path;
    EXPECT_EQ(*r.Header("x-request-project"), kProject);
    EXPECT_EQ(*r.Header("Authorization"), "Bearer e2e-token");
    if (r.method == "PATCH") ++patches;
  }
  EXPECT_EQ(patches, 2);
}

TEST_F(EndToEnd, EveryFailureClassReachesTheEngineWithOneRetryLess) {
  ASSERT_TRUE(
      platform_->Override("PATCH", "/core/node/dev-3", 500, "  write refused \n", "text/plain")
          .ok());
  StartWorker();
  const json project = {{"#project", kProject}, {"a", 1}, {"label", "hot"}};
  auto tuple = [](const std::string& id, const std::string& prop, const json& value) {
    return json::array({{{"id", id}, {"property", prop}, {"value", value}}});
  };
  struct Case {
    const char* name;
    std::int64_t key;
    std::string expected;  // the whole message, or its start when prefix is set
    bool prefix = false;
  };
  std::vector<Case> cases = {
      {"config missing", CreateJob(project, nullptr, 1, json::object()), "未找到配置字段"},
      {"no project", CreateJob(json::object(), tuple("dev-1", "note", "x")), "未找到项目ID"},
      {"bad config JSON", CreateJob(project, json("[{")), "转换配置信息错误,", true},
      {"unresolvable variable", CreateJob(project, tuple("dev-1", "note", "${missing}")),
       "变量替换错误,替换模版[${missing}]数据错误,变量值[missing]不存在或格式不正确"},
      {"script error", CreateJob(project, tuple("dev-1", "note", "{#${a}.x.y#}")),
       "变量替换错误,替换模版[{#${a}.x.y#}]数据错误,脚本函数执行错误,", true},
      {"unknown device", CreateJob(project, tuple("nope", "note", "x")),
       "处理结果错误,未查询到资产:nope"},
      {"model without form", CreateJob(project, tuple("dev-9", "note", "x")),
       "处理结果错误,验证属性报错:模型m-noform没有自定义属性form"},
      {"value of wrong type", CreateJob(project, tuple("dev-1", "temperature", "${label}")),
       "处理结果错误,验证属性报错:属性temperature的类型应为InputNumber，实际输入值为hot"},
      {"platform refusing the write", CreateJob(project, tuple("dev-3", "note", "x")),
       "处理结果错误,更新资产属性报错:write refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json job = WaitEnded(c.key);
    EXPECT_EQ(job.value("state", ""), "incident");
    EXPECT_EQ(job.value("retries", -1), 0);
    const std::string message = job.value("errorMessage", "");
    if (c.prefix) {
      EXPECT_EQ(message.rfind(c.expected, 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.expected);
    }
  }
  // Each failure is logged by the frame as "流程 [<process>] <message>".
  EXPECT_NE(worker_->Log().find("流程 [e2e-process] 未找到配置字段"), std::string::npos);
}

TEST_F(EndToEnd, StopSignalLetsRunningJobsFinishAndComplete) {
  // Slow device reads keep the jobs running when the signal arrives.
  json node = Fixture()["projects"][kProject]["nodes"]["dev-1"];
  ASSERT_TRUE(
      platform_
          ->Override("GET", "/core/node/_id/dev-1", 200, node.dump(), "application/json", 1500ms)
          .ok());
  StartWorker({{"Log", {{"Level", 5}}}});
  const json variables = {{"#project", kProject}};
  const json config =
      json::array({{{"id", "dev-1"}, {"property", "note"}, {"value", "during shutdown"}}});
  std::vector<std::int64_t> keys = {CreateJob(variables, config, 3),
                                    CreateJob(variables, config, 3)};
  ASSERT_TRUE(WaitStarted(2)) << worker_->Log();
  worker_->Signal(SIGTERM);
  auto status = worker_->Wait(30s);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0) << worker_->Log();
  for (auto k : keys) EXPECT_EQ(Job(k).value("state", ""), "completed") << Job(k).dump();
  EXPECT_EQ(worker_->Log().find("ran out"), std::string::npos) << worker_->Log();
  EXPECT_NE(worker_->Log().find("服务退出"), std::string::npos);
}

TEST_F(EndToEnd, StopWithAHungPlatformHandsBackQueuedJobsAndCutsRunningOnesAfterTheGrace) {
  standins::platform::Answer hang;
  hang.hang = true;
  ASSERT_TRUE(platform_->Override("GET", "/core/node/_id/dev-1", hang).ok());
  // Debug lines tell when each job has started.
  StartWorker({{"ShutdownGrace", 2}, {"Log", {{"Level", 5}}}});
  const json variables = {{"#project", kProject}};
  const json config = json::array({{{"id", "dev-1"}, {"property", "note"}, {"value", "x"}}});
  std::vector<std::int64_t> keys;
  for (int i = 0; i < 6; ++i) keys.push_back(CreateJob(variables, config, 3));

  // Four handlers take four jobs and hang in their device read; two jobs wait in the queue.
  ASSERT_TRUE(WaitStarted(4)) << worker_->Log();
  for (auto k : keys) ASSERT_EQ(Job(k).value("state", ""), "activated") << Job(k).dump();

  const auto stop = std::chrono::steady_clock::now();
  worker_->Signal(SIGTERM);
  auto status = worker_->Wait(30s);
  const auto took = std::chrono::steady_clock::now() - stop;
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 1) << worker_->Log();
  std::cout << "stopped with a hung platform in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms (grace 2 s)\n";

  std::vector<std::int64_t> left, handed;
  for (auto k : keys) {
    const json job = Job(k);
    if (job.value("state", "") == "activated") {
      left.push_back(k);
      continue;
    }
    handed.push_back(k);
    EXPECT_EQ(job.value("state", ""), "activatable") << job.dump();
    EXPECT_EQ(job.value("retries", -1), 3) << job.dump();
    EXPECT_EQ(job.value("errorMessage", ""), "handed back unstarted: the job worker is stopping");
  }
  ASSERT_EQ(left.size(), 4u);
  ASSERT_EQ(handed.size(), 2u);
  const std::string log = worker_->Log();
  EXPECT_EQ(Count(log, fmt::format("handed 2 jobs that had not started back to the engine: {}, {}",
                                   handed[0], handed[1])),
            1)
      << log;
  EXPECT_EQ(Count(log, fmt::format("the shutdown grace of 2s ran out, jobs left to the engine: "
                                   "{}, {}, {}, {}",
                                   left[0], left[1], left[2], left[3])),
            1)
      << log;
  EXPECT_EQ(Count(log, "服务退出"), 1) << log;
}

TEST_F(EndToEnd, WorkerSectionSetsTheHandlerThreadsAndTheJobsHeld) {
  standins::platform::Answer hang;
  hang.hang = true;
  ASSERT_TRUE(platform_->Override("GET", "/core/node/_id/dev-1", hang).ok());
  StartWorker({{"ShutdownGrace", 1},
               {"Log", {{"Level", 5}}},
               {"Worker", {{"Concurrency", 6}, {"MaxJobsActive", 6}}}});
  const json variables = {{"#project", kProject}};
  const json config = json::array({{{"id", "dev-1"}, {"property", "note"}, {"value", "x"}}});
  std::vector<std::int64_t> keys;
  for (int i = 0; i < 8; ++i) keys.push_back(CreateJob(variables, config, 3));

  // Six handlers hang in their device read; the worker holds no more than six jobs.
  ASSERT_TRUE(WaitStarted(6)) << worker_->Log();
  int activated = 0;
  for (auto k : keys) activated += Job(k).value("state", "") == "activated" ? 1 : 0;
  EXPECT_EQ(activated, 6);
  auto requests = admin_->Get("/requests");
  ASSERT_TRUE(requests && requests->status == 200);
  const json sent = json::parse(requests->body);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].value("maxJobsToActivate", 0), 6) << sent.dump();

  worker_->Signal(SIGTERM);
  auto status = worker_->Wait(30s);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 1) << worker_->Log();
  EXPECT_EQ(Count(worker_->Log(), "头数据"), 6) << worker_->Log();
}

TEST_F(EndToEnd, RedisRestartNeedsNoWorkerRestart) {
  // A token about to expire makes every request ask Redis again.
  SeedToken(std::chrono::seconds(2));
  StartWorker();
  const json variables = {{"#project", kProject}};
  const json config =
      json::array({{{"id", "dev-2"}, {"property", "note"}, {"value", "before restart"}}});
  EXPECT_EQ(WaitEnded(CreateJob(variables, config, 3)).value("state", ""), "completed");

  ASSERT_TRUE(redis_->Restart().ok());
  SeedToken(std::chrono::seconds(2));
  const json after =
      json::array({{{"id", "dev-2"}, {"property", "note"}, {"value", "after restart"}}});
  json job = WaitEnded(CreateJob(variables, after, 3));
  EXPECT_EQ(job.value("state", ""), "completed") << job.dump() << worker_->Log();
  EXPECT_EQ(Custom("dev-2")["note"], "after restart");
}

// Kept connections, seen from the platform: a worker's handler threads each keep one.
TEST_F(EndToEnd, ManyJobsRunOverAHandfulOfConnections) {
  StartWorker();
  constexpr int kJobs = 200;
  for (auto key : CreateNoteJobs(0, kJobs)) {
    ASSERT_EQ(WaitEnded(key).value("state", ""), "completed") << worker_->Log();
  }
  auto connections = platform_->Connections();
  ASSERT_TRUE(connections.ok()) << connections.error().message();
  // Four handler threads, at most two connections each (one replaced at most).
  EXPECT_GE(connections->platform, 1);
  EXPECT_LE(connections->platform, 8);
  const auto notes = NotesWritten();
  EXPECT_EQ(notes.size(), static_cast<std::size_t>(kJobs));
  for (const auto& [note, times] : notes) EXPECT_EQ(times, 1) << note;
}

// The platform closes a connection after every three requests and after one idle second; the
// worker replaces them without failing a job or writing anything twice.
TEST_F(EndToEnd, ConnectionsThePlatformClosesAreReplacedAndNoWriteGoesTwice) {
  RestartPlatform({.max_requests_per_connection = 3, .idle_timeout = std::chrono::seconds(1)});
  StartWorker();
  constexpr int kBatch = 12;
  for (auto key : CreateNoteJobs(0, kBatch)) {
    ASSERT_EQ(WaitEnded(key).value("state", ""), "completed") << worker_->Log();
  }
  // Long enough for the platform to close every kept connection as idle.
  std::this_thread::sleep_for(2s);
  for (auto key : CreateNoteJobs(kBatch, kBatch)) {
    ASSERT_EQ(WaitEnded(key).value("state", ""), "completed") << worker_->Log();
  }

  const auto notes = NotesWritten();
  EXPECT_EQ(notes.size(), static_cast<std::size_t>(2 * kBatch));
  for (const auto& [note, times] : notes) EXPECT_EQ(times, 1) << note;
  // The platform did close them: no connection carried more than three requests.
  auto requests = platform_->Requests();
  ASSERT_TRUE(requests.ok());
  std::map<std::uint64_t, int> per_connection;
  for (const auto& r : *requests) ++per_connection[r.connection];
  for (const auto& [connection, n] : per_connection) EXPECT_LE(n, 3) << connection;
}

TEST_F(EndToEnd, APlatformRestartBetweenJobsFailsNoJob) {
  StartWorker();
  // Enough jobs at once that every handler thread keeps a connection.
  constexpr int kBatch = 16;
  for (auto key : CreateNoteJobs(0, kBatch)) {
    ASSERT_EQ(WaitEnded(key).value("state", ""), "completed") << worker_->Log();
  }
  // The kept connections now lead to a process that is gone.
  RestartPlatform({.port = platform_->port()});
  for (auto key : CreateNoteJobs(kBatch, kBatch)) {
    json job = WaitEnded(key);
    EXPECT_EQ(job.value("state", ""), "completed") << job.dump() << worker_->Log();
  }
  EXPECT_EQ(NotesWritten().size(), static_cast<std::size_t>(kBatch));
}

// marlit-resolve run in `cwd`; its standard output (standard error after a failure), bounded by
// an alarm.
std::string DryRun(const std::filesystem::path& cwd, std::vector<std::string> args) {
  const auto out = cwd / "dry-run.out";
  std::vector<char*> argv{const_cast<char*>(MARLIT_RESOLVE_BINARY)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0 || !std::freopen(out.c_str(), "w", stdout) ||
        !std::freopen(out.c_str(), "a", stderr)) {
      ::_exit(127);
    }
    ::alarm(60);
    ::execv(MARLIT_RESOLVE_BINARY, argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "not run";
  return support::ReadFile(out);
}

// A designer's dry run with the worker's configuration resolves require in the scripts' folder,
// as the worker's job does, and not in its own working directory.
TEST_F(EndToEnd, RequireResolvesInScriptRootForTheWorkerAndTheDryRun) {
  const auto root = dir_ / "scripts";
  std::filesystem::create_directories(root);
  std::ofstream(root / "units.js")
      << "module.exports = {label: function (t) { return t + ' C'; }};";
  // The dry run's working directory holds a module of the same name that answers otherwise.
  const auto elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::ofstream(elsewhere / "units.js")
      << "module.exports = {label: function () { return 'cwd'; }};";
  StartWorker({{"ScriptRoot", root.string()}});

  const json variables = {{"#project", kProject}, {"t", 21}};
  const json config = json::array({{{"id", "dev-3"},
                                    {"property", "note"},
                                    {"value", "{#require('./units.js').label(${t})#}"}}});
  const auto key = CreateJob(variables, config);
  ASSERT_NE(key, -1);
  const json job = WaitEnded(key);
  ASSERT_EQ(job.value("state", ""), "completed") << job.dump() << worker_->Log();
  EXPECT_EQ(Custom("dev-3")["note"], "21 C");

  std::ofstream(elsewhere / "vars.json") << variables.dump();
  std::ofstream(elsewhere / "config.json") << config.dump();
  const std::string with_conf = DryRun(elsewhere, {"--vars", "vars.json", "--config", "config.json",
                                                   "--conf", (dir_ / "marlit.json").string()});
  EXPECT_NE(with_conf.find(R"([{"id":"dev-3","property":"note","value":"21 C"}])"),
            std::string::npos)
      << with_conf;
  // Without the worker's configuration require reads the working directory.
  const std::string without = DryRun(elsewhere, {"--vars", "vars.json", "--config", "config.json"});
  EXPECT_NE(without.find(R"("value":"cwd")"), std::string::npos) << without;
}

}  // namespace
}  // namespace marlit::e2e
