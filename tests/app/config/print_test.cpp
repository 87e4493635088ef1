#include <gtest/gtest.h>

#include "app/config/config.h"
#include "temp_dir.h"

namespace marlit::app::config {
namespace {

TEST(Print, IndentedFieldOrderWithMaskedPassword) {
  Config cfg;
  cfg.RunMode = "debug";
  cfg.PrintConfig = true;
  cfg.FlowTypeName = "update<x>";
  cfg.Log.Level = 4;
  cfg.Log.RotationSize = 9007199254740993;  // beyond a double's exact range: written exactly
  cfg.Log.HookLevels = {"error"};
  cfg.Log.Hook = "gorm";
  cfg.Zeebe.GatewayAddress = "127.0.0.1:26500";
  cfg.Redis.Addrs = {"a:1", "b:2"};
  cfg.Redis.Password = "s3cret";
  cfg.API.Timeout = 30;
  EXPECT_EQ(PrintText(cfg), R"({
 "RunMode": "debug",
 "PrintConfig": true,
 "FlowTypeName": "update\u003cx\u003e",
 "Log": {
  "Level": 4,
  "Format": "",
  "Output": "",
  "OutputFile": "",
  "MaxAge": 0,
  "RotationTime": 0,
  "RotationSize": 9007199254740993,
  "RotationCount": 0,
  "EnableHook": false,
  "HookLevels": [
   "error"
  ],
  "Hook": "gorm",
  "HookMaxThread": 0,
  "HookMaxBuffer": 0
 },
 "Zeebe": {
  "GatewayAddress": "127.0.0.1:26500",
  "UsePlaintextConnection": false
 },
 "Redis": {
  "Type": "",
  "Addrs": [
   "a:1",
   "b:2"
  ],
  "Password": "******",
  "PoolSize": 0
 },
 "API": {
  "Schema": "",
  "Host": "",
  "Timeout": 30
 },
 "ScriptRoot": ""
}
)");
  EXPECT_EQ(cfg.Redis.Password, "s3cret");  // the record itself is unchanged
}

TEST(Print, EmptyPasswordAndListsAsTheFileLeftThem) {
  std::string text = PrintText(Config{});
  EXPECT_NE(text.find("\"Password\": \"\","), std::string::npos) << text;
  EXPECT_NE(text.find("\"Addrs\": null,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"HookLevels\": null,"), std::string::npos) << text;
}

TEST(Print, MonitorSectionOnlyWhenTheFileGaveIt) {
  Config cfg;
  EXPECT_EQ(PrintText(cfg).find("Monitor"), std::string::npos);
  cfg.Monitor.emplace();
  cfg.Monitor->Address = "127.0.0.1:9464";
  const std::string text = PrintText(cfg);
  EXPECT_NE(text.find(" },\n \"Monitor\": {\n  \"Address\": \"127.0.0.1:9464\"\n }"),
            std::string::npos)
      << text;
}

TEST(Print, ShutdownGraceOnlyWhenGiven) {
  Config cfg;
  EXPECT_EQ(PrintText(cfg).find("ShutdownGrace"), std::string::npos);
  cfg.ShutdownGrace = 0;
  const std::string text = PrintText(cfg);
  EXPECT_NE(text.find(" },\n \"ShutdownGrace\": 0,\n \"ScriptRoot\": \"\"\n}\n"), std::string::npos)
      << text;
}

TEST(Print, WorkerSectionOnlyWhenGivenWithItsGivenKeys) {
  Config cfg;
  EXPECT_EQ(PrintText(cfg).find("Worker"), std::string::npos);
  cfg.Worker.emplace();
  cfg.Worker->Concurrency = 16;
  cfg.Worker->TenantIds = {"t1"};
  EXPECT_NE(
      PrintText(cfg).find(" \"ScriptRoot\": \"\",\n \"Worker\": {\n  \"Stream\": false,\n  "
                          "\"Concurrency\": 16,\n  \"TenantIds\": [\n   \"t1\"\n  ]\n }\n}\n"),
      std::string::npos)
      << PrintText(cfg);
  cfg.Worker->MaxJobsActive = 64;
  EXPECT_NE(PrintText(cfg).find("\"Concurrency\": 16,\n  \"MaxJobsActive\": 64,\n"),
            std::string::npos)
      << PrintText(cfg);
}

TEST(Print, ListsGivenEmptyInTheFileShowAsEmptyLists) {
  struct Case {
    const char* log;  // the log section's hook levels line
    const char* want;
  } cases[] = {
      {"", "null"},
      {"  hookLevels:\n", "null"},  // given as null: as if absent
      {"  hookLevels: []\n", "[]"},
      {"  hookLevels: ''\n", "[]"},
      {"  hookLevels: {}\n", "[]"},
      {"  hookLevels: [error]\n", "[\n   \"error\"\n  ]"},
      {"  hookLevels: error,warn\n", "[\n   \"error\",\n   \"warn\"\n  ]"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    dir.Write("app.yaml", std::string("log:\n  level: 4\n") + c.log + "redis:\n  addrs: []\n");
    LoadOptions options;
    options.working_dir = dir.path();
    options.getenv = [](const std::string&) { return std::nullopt; };
    Config cfg;
    auto st = Load({"./app.yaml"}, &cfg, options);
    ASSERT_TRUE(st.ok()) << c.log << st.error().message();
    std::string text = PrintText(cfg);
    EXPECT_NE(text.find(std::string("\"HookLevels\": ") + c.want + ",\n"), std::string::npos)
        << c.log << text;
    EXPECT_NE(text.find("\"Addrs\": [],\n"), std::string::npos) << text;
  }
}

TEST(Print, OnlyWhenAsked) {
  Config saved = C;
  C = Config{};
  C.FlowTypeName = "t";
  ::testing::internal::CaptureStdout();
  PrintWithJSON();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  C.PrintConfig = true;
  C.Redis.Password = "pw";
  ::testing::internal::CaptureStdout();
  PrintWithJSON();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, PrintText(C));
  EXPECT_EQ(out.find("pw\""), std::string::npos);
  EXPECT_EQ(out.back(), '\n');
  C = saved;
}

}  // namespace
}  // namespace marlit::app::config
