/*
 * Checks the text form of a loaded configuration: PrintText returns it as indented JSON, and
 * PrintWithJSON writes that same text to standard output when PrintConfig is on. Some tests fill a
 * Config by hand; others write a file into a scratch directory, read it with Load and compare the
 * print, which checks reading and printing together. The main rules are a fixed member order, a
 * masked password, and later settings that leave no trace unless given. One test replaces the
 * shared C and has to put it back.
 */
#include <gtest/gtest.h>

#include "app/config/config.h"
#include "support/temp_dir.h"

namespace marlit::app::config {
namespace {

// Compares the whole text, so a change in member order, in indentation (one space per level) or in
// the closing newline fails here. Plain members never set still print, such as a MaxAge of 0,
// while the unset Monitor, ShutdownGrace, ScriptRoot and Worker are left out altogether.
TEST(Print, IndentedFieldOrderWithMaskedPassword) {
  Config cfg;
  cfg.RunMode = "debug";
  cfg.PrintConfig = true;
  // The angle brackets are here to show escaping: the expected text holds them as unicode escapes,
  // not as themselves.
  cfg.FlowTypeName = "update<x>";
  cfg.Log.Level = 4;
  // This is 2 to the power 53, plus 1; a detour through a double would print it ending in 2
  // instead of 3.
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
 }
}
)");
  EXPECT_EQ(cfg.Redis.Password, "s3cret");  // the record itself is unchanged
}

// An empty password prints as an empty string and not as asterisks, so the output tells "none set"
// from "hidden". Lists that were never filled print as null, which is distinct from the [] of a
// list given empty.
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
  // The fragment starts with the end of the section before, so it also proves the separating comma
  // and that Monitor sits at the top level, one space in.
  EXPECT_NE(text.find(" },\n \"Monitor\": {\n  \"Address\": \"127.0.0.1:9464\"\n }"),
            std::string::npos)
      << text;
}

TEST(Print, ShutdownGraceOnlyWhenGiven) {
  Config cfg;
  EXPECT_EQ(PrintText(cfg).find("ShutdownGrace"), std::string::npos);
  // Zero is a given value: the line depends on whether the setting is present, not on whether it
  // is nonzero.
  cfg.ShutdownGrace = 0;
  const std::string text = PrintText(cfg);
  // Ending the fragment with the outer closing brace proves that the setting comes last here and
  // has no trailing comma.
  EXPECT_NE(text.find(" },\n \"ShutdownGrace\": 0\n}\n"), std::string::npos) << text;
}

// The settings the worker had from the start, printed exactly as a file of any format that names
// none of the later ones leaves them: no later setting adds a line of its own.
constexpr const char* kOriginalPrintout = R"({
 "RunMode": "debug",
 "PrintConfig": true,
 "FlowTypeName": "update-property",
 "Log": {
  "Level": 5,
  "Format": "",
  "Output": "file",
  "OutputFile": "",
  "MaxAge": 0,
  "RotationTime": 0,
  "RotationSize": 0,
  "RotationCount": 0,
  "EnableHook": false,
  "HookLevels": null,
  "Hook": "",
  "HookMaxThread": 0,
  "HookMaxBuffer": 0
 },
 "Zeebe": {
  "GatewayAddress": "gw:26500",
  "UsePlaintextConnection": true
 },
 "Redis": {
  "Type": "",
  "Addrs": [
   "a",
   "b"
  ],
  "Password": "******",
  "PoolSize": 0
 },
 "API": {
  "Schema": "",
  "Host": "",
  "Timeout": 30
 }
})";

// Loads the same settings from six file formats, each once without and once with ScriptRoot, and
// expects one identical print for all formats. A new optional setting that printed a line while
// unset would fail every case.
TEST(Print, LaterSettingsAreAbsentUnlessTheFileGivesThem) {
  struct Case {
    const char* file;
    // ScriptRoot comes first in the second text because in TOML and INI a key written after a
    // section header would belong to that section. It still prints last, since the output order
    // does not follow the file.
    std::string text;
    // The same file naming the scripts' folder as "s".
    std::string with_script_root;
  } cases[] = {
      {"app.json",
       R"({"RunMode":"debug","PrintConfig":true,"FlowTypeName":"update-property",)"
       R"("Log":{"Level":5,"Output":"file"},"Zeebe":{"GatewayAddress":"gw:26500",)"
       R"("UsePlaintextConnection":true},"Redis":{"Addrs":["a","b"],"Password":"pw"},)"
       R"("API":{"Timeout":30}})",
       R"({"ScriptRoot":"s","RunMode":"debug","PrintConfig":true,)"
       R"("FlowTypeName":"update-property","Log":{"Level":5,"Output":"file"},)"
       R"("Zeebe":{"GatewayAddress":"gw:26500","UsePlaintextConnection":true},)"
       R"("Redis":{"Addrs":["a","b"],"Password":"pw"},"API":{"Timeout":30}})"},
      {"app.yaml",
       "runMode: debug\nprintConfig: true\nflowTypeName: update-property\n"
       "log: {level: 5, output: file}\nzeebe: {gatewayAddress: 'gw:26500', "
       "usePlaintextConnection: true}\nredis: {addrs: [a, b], password: pw}\napi: {timeout: 30}\n",
       "scriptRoot: s\nrunMode: debug\nprintConfig: true\nflowTypeName: update-property\n"
       "log: {level: 5, output: file}\nzeebe: {gatewayAddress: 'gw:26500', "
       "usePlaintextConnection: true}\nredis: {addrs: [a, b], password: pw}\napi: {timeout: 30}\n"},
      {"app.toml",
       "RunMode = \"debug\"\nPrintConfig = true\nFlowTypeName = \"update-property\"\n"
       "[Log]\nLevel = 5\nOutput = \"file\"\n[Zeebe]\nGatewayAddress = \"gw:26500\"\n"
       "UsePlaintextConnection = true\n[Redis]\nAddrs = [\"a\", \"b\"]\nPassword = \"pw\"\n"
       "[API]\nTimeout = 30\n",
       "ScriptRoot = \"s\"\nRunMode = \"debug\"\nPrintConfig = true\n"
       "FlowTypeName = \"update-property\"\n[Log]\nLevel = 5\nOutput = \"file\"\n[Zeebe]\n"
       "GatewayAddress = \"gw:26500\"\nUsePlaintextConnection = true\n[Redis]\n"
       "Addrs = [\"a\", \"b\"]\nPassword = \"pw\"\n[API]\nTimeout = 30\n"},
      {"app.properties",
       "RunMode=debug\nPrintConfig=true\nFlowTypeName=update-property\nLog.Level=5\n"
       "Log.Output=file\nZeebe.GatewayAddress=gw:26500\nZeebe.UsePlaintextConnection=true\n"
       "Redis.Addrs=a,b\nRedis.Password=pw\nAPI.Timeout=30\n",
       "ScriptRoot=s\nRunMode=debug\nPrintConfig=true\nFlowTypeName=update-property\n"
       "Log.Level=5\nLog.Output=file\nZeebe.GatewayAddress=gw:26500\n"
       "Zeebe.UsePlaintextConnection=true\nRedis.Addrs=a,b\nRedis.Password=pw\nAPI.Timeout=30\n"},
      {"app.ini",
       "RunMode = debug\nPrintConfig = true\nFlowTypeName = update-property\n[Log]\nLevel = 5\n"
       "Output = file\n[Zeebe]\nGatewayAddress = gw:26500\nUsePlaintextConnection = true\n"
       "[Redis]\nAddrs = a,b\nPassword = pw\n[API]\nTimeout = 30\n",
       "ScriptRoot = s\nRunMode = debug\nPrintConfig = true\nFlowTypeName = update-property\n"
       "[Log]\nLevel = 5\nOutput = file\n[Zeebe]\nGatewayAddress = gw:26500\n"
       "UsePlaintextConnection = true\n[Redis]\nAddrs = a,b\nPassword = pw\n[API]\nTimeout = 30\n"},
      {"app.env",
       "RUNMODE=debug\nPRINTCONFIG=true\nFLOWTYPENAME=update-property\nLOG.LEVEL=5\n"
       "LOG.OUTPUT=file\nZEEBE.GATEWAYADDRESS=gw:26500\nZEEBE.USEPLAINTEXTCONNECTION=true\n"
       "REDIS.ADDRS=a,b\nREDIS.PASSWORD=pw\nAPI.TIMEOUT=30\n",
       "SCRIPTROOT=s\nRUNMODE=debug\nPRINTCONFIG=true\nFLOWTYPENAME=update-property\n"
       "LOG.LEVEL=5\nLOG.OUTPUT=file\nZEEBE.GATEWAYADDRESS=gw:26500\n"
       "ZEEBE.USEPLAINTEXTCONNECTION=true\nREDIS.ADDRS=a,b\nREDIS.PASSWORD=pw\nAPI.TIMEOUT=30\n"},
  };
  // The printout ends with a newline and the closing brace, so size() - 2 is the position of that
  // newline. Inserting there puts the comma right behind the API section's brace and the new
  // member on its own line. The final newline is added separately because the constant lacks the
  // one PrintText writes.
  const std::string with_root =
      std::string(kOriginalPrintout)
          .insert(std::string(kOriginalPrintout).size() - 2, ",\n \"ScriptRoot\": \"s\"") +
      "\n";
  for (const auto& c : cases) {
    for (const bool given : {false, true}) {
      // A new directory for each load, so a file written for an earlier case cannot be picked up.
      support::TempDir dir("marlit_config");
      dir.Write(c.file, given ? c.with_script_root : c.text);
      LoadOptions options;
      options.working_dir = dir.path();
      // Reports every variable as unset, which keeps the environment of the test run out of the
      // result.
      options.getenv = [](const std::string&) { return std::nullopt; };
      Config cfg;
      auto st = Load({std::string("./") + c.file}, &cfg, options);
      // A failed load ends the whole test, because printing a half-filled Config would only add
      // misleading differences.
      ASSERT_TRUE(st.ok()) << c.file << ": " << st.error().message();
      EXPECT_EQ(PrintText(cfg), given ? with_root : std::string(kOriginalPrintout) + "\n")
          << c.file << (given ? " with ScriptRoot" : "");
    }
  }
}

// Within a given section, Stream prints even when it was not set, while MaxJobsActive appears only
// once it has a value.
TEST(Print, WorkerSectionOnlyWhenGivenWithItsGivenKeys) {
  Config cfg;
  EXPECT_EQ(PrintText(cfg).find("Worker"), std::string::npos);
  cfg.Worker.emplace();
  cfg.Worker->Concurrency = 16;
  cfg.Worker->TenantIds = {"t1"};
  // Concurrency is followed directly by TenantIds, which proves that the unset MaxJobsActive
  // leaves no line, not even a null.
  EXPECT_NE(
      PrintText(cfg).find("\n },\n \"Worker\": {\n  \"Stream\": false,\n  "
                          "\"Concurrency\": 16,\n  \"TenantIds\": [\n   \"t1\"\n  ]\n }\n}\n"),
      std::string::npos)
      << PrintText(cfg);
  // Once set, the member takes its fixed place right after Concurrency, although it was assigned
  // last.
  cfg.Worker->MaxJobsActive = 64;
  EXPECT_NE(PrintText(cfg).find("\"Concurrency\": 16,\n  \"MaxJobsActive\": 64,\n"),
            std::string::npos)
      << PrintText(cfg);
}

// Follows a list from its YAML spelling to the print. A missing or null key gives null; an empty
// list, string or map gives []; and a plain string is split at commas, so "error,warn" becomes two
// entries.
TEST(Print, ListsGivenEmptyInTheFileShowAsEmptyLists) {
  struct Case {
    const char* log;  // the log section's hook levels line
    // The text expected after the key. Entries are indented by three spaces and the closing
    // bracket by two, as HookLevels lies inside Log.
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
    support::TempDir dir("marlit_config");
    // The level line keeps the log section a map even in the case that adds no hook levels line.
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

// PrintWithJSON takes no argument and works on C, so the test drives it through that object:
// silent while PrintConfig is off, the exact text of PrintText once it is on.
TEST(Print, OnlyWhenAsked) {
  // C outlives this test, so its value is kept here and restored in the last line. The checks in
  // between are EXPECTs, which carry on after a failure; a failing ASSERT would return early and
  // leave the changed C to later tests.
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
  // The closing quote ties the search to the end of a string value, where an unmasked password
  // would show.
  EXPECT_EQ(out.find("pw\""), std::string::npos);
  EXPECT_EQ(out.back(), '\n');
  C = saved;
}

}  // namespace
}  // namespace marlit::app::config
