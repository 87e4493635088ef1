// Runs the built marlit-resolve on small files and checks its output streams and exit status.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "standins/platform/process.h"
#include "support/files.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using marlit::support::ReadFile;

const char* const kBinary = MARLIT_BINARY_DIR "/src/resolve/marlit-resolve";
// Bound on one run of the binary; it ends by SIGALRM past it.
constexpr unsigned kRunLimitSeconds = 60;

struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.ok()); }

  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }

  Outcome Run(std::vector<std::string> args) {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    std::vector<char*> argv{const_cast<char*>(kBinary)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) {
        ::_exit(127);
      }
      ::alarm(kRunLimitSeconds);
      ::execv(kBinary, argv.data());
      ::_exit(127);
    }
    Outcome o;
    int wstatus = 0;
    if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
      o.status = WEXITSTATUS(wstatus);
    }
    o.out = ReadFile(out);
    o.err = ReadFile(err);
    return o;
  }

  // The last line of standard output.
  static std::string LastLine(const std::string& out) {
    std::string s = out;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    const auto at = s.rfind('\n');
    return at == std::string::npos ? s : s.substr(at + 1);
  }

  marlit::support::TempDir scratch_{"marlit-resolve"};
  const fs::path& dir_ = scratch_.path();
};

TEST_F(ResolveTest, PrintsTheResolvedConfigurationAsOneLine) {
  const auto vars = Write("vars.json", R"({"#project":"p1","a":5,"b":"x","big":9007199254740993})");
  const auto config = Write("config.json", R"([
    {"id": "${b}", "property": "p@#$", "value": "{{a}}", "big": "${big}", "n": 1.50}
  ])");
  const Outcome o = Run({"--vars", vars, "--config", config});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, R"([{"big":9007199254740993,"id":"x","n":1.50,"property":"p$","value":5}])"
                   "\n");
}

TEST_F(ResolveTest, ScriptDiagnosticsComeBeforeTheResult) {
  const auto vars = Write("vars.json", R"({"#project":"p1","price":21})");
  const auto config = Write("config.json", R"({"v":"{#${price} * 2#}"})");
  const Outcome o = Run({"--vars", vars, "--config", config});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(LastLine(o.out), R"({"v":42})");
  EXPECT_NE(o.out.find("脚本处理的值 [map[price:21]]\n脚本 function handler(c) { return "
                       "c[\"price\"] * 2 }\n"),
            std::string::npos)
      << o.out;
}

TEST_F(ResolveTest, ErrorsAreTheJobsFailureText) {
  struct Case {
    std::string vars, config, err;
  };
  const std::vector<Case> cases = {
      {R"({"#project":"p1"})", R"(["${missing}"])",
       "变量替换错误,替换模版[${missing}]数据错误,变量值[missing]不存在或格式不正确\n"},
      {R"({"a":1})", R"(["${a}"])", "未找到项目ID\n"},
      {R"({"#project":"p1","r":{"#$d":{"id":"d1","_tableName":"node"}}})", R"(["${r.#$d.name}"])",
       "变量替换错误,替换模版[${r.#$d.name}]数据错误,项目[p1]变量[r.#$d.name]查询资产错误,"
       "no platform connection: run with --conf\n"},
  };
  for (const auto& c : cases) {
    const Outcome o =
        Run({"--vars", Write("vars.json", c.vars), "--config", Write("config.json", c.config)});
    EXPECT_EQ(o.status, 1) << c.config;
    EXPECT_EQ(o.err, c.err) << c.config;
    EXPECT_EQ(o.out, "") << c.config;
  }
}

TEST_F(ResolveTest, UnreadableFileOrMissingFlagFails) {
  const Outcome missing_file =
      Run({"--vars", (dir_ / "none.json").string(), "--config", Write("config.json", "[]")});
  EXPECT_EQ(missing_file.status, 1);
  EXPECT_NE(missing_file.err.find("none.json"), std::string::npos) << missing_file.err;

  const Outcome missing_flag = Run({"--vars", Write("vars.json", "{}")});
  EXPECT_EQ(missing_flag.status, 1);
  EXPECT_NE(missing_flag.err.find("config"), std::string::npos) << missing_flag.err;
}

TEST_F(ResolveTest, TimeResolvesOffline) {
  const auto vars = Write("vars.json", R"({"#project":"p1"})");
  const auto config = Write("config.json", R"(["${#$time}","{{#$time,date}}"])");
  const std::time_t before = std::time(nullptr);
  const Outcome o = Run({"--vars", vars, "--config", config});
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(o.status, 0) << o.err;
  std::smatch m;
  const std::string line = LastLine(o.out);
  ASSERT_TRUE(std::regex_match(
      line, m,
      std::regex(R"re(\["(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2})","(\d{4}-\d{2}-\d{2})"\])re")))
      << line;
  EXPECT_EQ(m[1], m[3]);
  // The printed local time lies between the two readings taken around the run.
  auto format = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  const std::string printed = m[1].str() + " " + m[2].str();
  EXPECT_LE(format(before), printed);
  EXPECT_GE(format(after), printed);
}

// With --conf the platform is reached as the worker reaches it: token from Redis, the project in
// "x-request-project".
TEST_F(ResolveTest, WithConfReachesThePlatform) {
  auto redis = marlit::support::RedisServer::Start();
  ASSERT_TRUE(redis.ok()) << redis.error().message();
  const std::string token = R"({"tokenType":"Bearer","expiresAt":)" +
                            std::to_string(std::time(nullptr) + 3600) + R"(,"accessToken":"t-p1"})";
  ASSERT_TRUE((*redis)->Command({"HSET", "authToken", "p1", token}).ok());
  auto standin = marlit::standins::platform::PlatformStandin::Start(
      {.redis_addr = (*redis)->Address(), .fixture = nlohmann::json::parse(R"({"projects":{"p1":{
         "nodes":{"d1":{"_id":"d1","name":"pump"}},
         "systemVariables":[{"uid":"limit","type":"number","value":12}]}}})")});
  ASSERT_TRUE(standin.ok()) << standin.error().message();

  const auto conf =
      Write("app.yaml", "redis:\n  addrs: [\"" + (*redis)->Address() +
                            "\"]\napi:\n  host: " + (*standin)->Address() + "\n  timeout: 10\n");
  const auto vars =
      Write("vars.json", R"({"#project":"p1","r":{"#$d":{"id":"d1","_tableName":"node"}}})");
  const auto config =
      Write("config.json", R"(["${r.#$d.name}","${x.#$systemVariable.limit}","${r.#$d.uid}"])");
  const Outcome o = Run({"--vars", vars, "--config", config, "--conf", conf});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "[\"pump\",12,\"d1\"]\n");

  auto requests = (*standin)->Requests();
  ASSERT_TRUE(requests.ok()) << requests.error().message();
  ASSERT_EQ(requests->size(), 2u);
  EXPECT_EQ((*requests)[0].path, "/core/node/_id/d1");
  EXPECT_EQ((*requests)[1].path, "/core/systemVariable");
  for (const auto& r : *requests) {
    const auto* project = r.Header("x-request-project");
    ASSERT_NE(project, nullptr);
    EXPECT_EQ(*project, "p1");
  }

  // A configuration file that cannot be loaded is reported as such.
  const Outcome bad =
      Run({"--vars", vars, "--config", config, "--conf", (dir_ / "missing.yaml").string()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("missing"), std::string::npos) << bad.err;
}

}  // namespace
