/*
 * Runs Load and MustLoad on real files in a temporary directory and compares the filled record or
 * the error text. A typical test writes a file, sets env_, calls Run and reads cfg_; files stay on
 * disk between runs of one test, while cfg_ starts afresh. Taken together the tests follow a load
 * from end to end: paths give directories, a name and a format, then come the search, reading,
 * parsing, environment overrides, decoding and range checks. MustLoad ends the process on failure,
 * so its tests run in child processes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "app/config/config.h"
#include "support/temp_dir.h"

namespace marlit::app::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The keys mix upper and lower case on purpose, since matching must not depend on it. Several
// tests share this text and check its values, so a change here has to be carried over to them.
constexpr const char* kYaml = R"(runMode: debug
PrintConfig: true
flowtypename: update-property
log:
  LEVEL: 5
  format: json
  rotationSize: 1048576
zeebe:
  gatewayAddress: 127.0.0.1:26500
  usePlaintextConnection: true
redis:
  type: cluster
  addrs: [a:1, b:2]
  password: s3cret
api:
  schema: https
  host: platform:8080
  timeout: 30
scriptroot: /srv/marlit/scripts
)";

// Gives each test its own directory, environment and record. Nothing here depends on the real
// environment or on the directory the tests are started from.
class LoadTest : public ::testing::Test {
 protected:
  // Loads into a fresh cfg_ and returns the status, so a test can call it repeatedly with changed
  // files or variables.
  errors::Status Run(const std::vector<std::string>& paths) {
    LoadOptions options;
    // Relative paths such as conf/app.yaml are resolved against this directory, which is also
    // where dir_.Write puts its files.
    options.working_dir = dir_.path();
    // The lookup captures this, so it sees env_ as it is during the load. A variable missing from
    // the map is reported as unset, not as empty; an empty string has its own case in the override
    // test.
    options.getenv = [this](const std::string& name) -> std::optional<std::string> {
      // The name is recorded before the lookup, so names that are not set are noted as well.
      asked_.push_back(name);
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    // Without this reset, values from an earlier run in the same test could pass for results of
    // the next one.
    cfg_ = Config{};
    return Load(paths, &cfg_, options);
  }
  // Builds an absolute path, for calls that do not go through Run's working directory and for
  // expected messages that print the full path.
  std::string Dir(const std::string& rel) const { return (dir_.path() / rel).string(); }

  support::TempDir dir_{"marlit_config"};
  // Keys are spelled as the loader asks for them: the key path in upper case with its dots, such
  // as LOG.LEVEL.
  std::map<std::string, std::string> env_;
  // Grows over all runs of a test, so it has to be cleared before the run whose lookups are to be
  // compared.
  std::vector<std::string> asked_;
  Config cfg_;
};

TEST_F(LoadTest, YamlFileFillsEveryRecordWithKeysInAnyCase) {
  dir_.Write("conf/app.yaml", kYaml);
  auto st = Run({"./conf/app.yaml"});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(cfg_.RunMode, "debug");
  EXPECT_TRUE(cfg_.IsDebugMode());
  EXPECT_TRUE(cfg_.PrintConfig);
  EXPECT_EQ(cfg_.FlowTypeName, "update-property");
  EXPECT_EQ(cfg_.Log.Level, 5);
  EXPECT_EQ(cfg_.Log.Format, "json");
  EXPECT_EQ(cfg_.Log.RotationSize, 1048576);
  // From here on some fields have no key in the file. They must keep the empty or zero value of a
  // new record and raise no error.
  EXPECT_EQ(cfg_.Log.Output, "");
  EXPECT_TRUE(cfg_.Log.HookLevels.empty());
  EXPECT_EQ(cfg_.Zeebe.GatewayAddress, "127.0.0.1:26500");
  EXPECT_TRUE(cfg_.Zeebe.UsePlaintextConnection);
  EXPECT_EQ(cfg_.Redis.Type, "cluster");
  EXPECT_THAT(cfg_.Redis.Addrs, ElementsAre("a:1", "b:2"));
  EXPECT_EQ(cfg_.Redis.Password, "s3cret");
  EXPECT_EQ(cfg_.Redis.PoolSize, 0);
  EXPECT_EQ(cfg_.API.Schema, "https");
  EXPECT_EQ(cfg_.API.Host, "platform:8080");
  EXPECT_EQ(cfg_.API.Timeout, 30);
  EXPECT_EQ(cfg_.ScriptRoot, std::optional<std::string>("/srv/marlit/scripts"));
}

// The worker reads its own record; the service library's record of the same name is never
// loaded, whatever the file holds.
TEST_F(LoadTest, TheServiceLibrarysRecordStaysEmpty) {
  dir_.Write("conf/app.yaml", kYaml);
  ASSERT_TRUE(Run({"./conf/app.yaml"}).ok());
  // Shows that the load really delivered values, so that the empty record checked next is not
  // empty merely because nothing was read.
  ASSERT_EQ(cfg_.RunMode, "debug");
  EXPECT_EQ(::marlit::config::C.RunMode, "");
  EXPECT_EQ(::marlit::config::C.Log.Level, 0);
  EXPECT_TRUE(::marlit::config::C.Redis.Addrs.empty());
}

// The limit is 16 << 20 = 16777216 bytes and the newline makes the file one byte longer. Its
// content is a valid YAML comment, so the size alone causes the refusal.
TEST_F(LoadTest, AFileFarLargerThanAnyConfigurationIsRefused) {
  dir_.Write("conf/app.yaml", std::string(16 << 20, '#') + "\n");  // one long comment
  auto st = Run({"./conf/app.yaml"});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("Fatal error config file:  read "));
  EXPECT_THAT(st.error().message(), HasSubstr("app.yaml: longer than 16777216 bytes"));
}

// The path supplies the name app and the format yaml separately. The search tries the name with
// the known extensions, and the format stays the one that was asked for, whatever extension the
// found file has.
TEST_F(LoadTest, FileFoundFirstIsParsedInTheNamedFormat) {
  // JSON is also YAML: app.json comes first in the search and is read as YAML.
  dir_.Write("conf/app.json", R"({"flowTypeName": "from-json", "log": {"level": 3}})");
  dir_.Write("conf/app.yaml", "flowTypeName: from-yaml\n");
  auto st = Run({"./conf/app.yaml"});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(cfg_.FlowTypeName, "from-json");
  EXPECT_EQ(cfg_.Log.Level, 3);

  // Proof that it is parsed as YAML: YAML text in app.json loads; the JSON reader would refuse it.
  dir_.Write("conf/app.json", "# yaml\nflowTypeName: yaml-in-json\n");
  st = Run({"./conf/app.yaml"});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(cfg_.FlowTypeName, "yaml-in-json");
  // The same file now fails, because this path names json as the format and a line starting with #
  // is not JSON.
  st = Run({"./conf/app.json"});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("Fatal error config file:  While parsing config: "));
}

// An override needs a key in the file and a non-empty variable with exactly the expected name.
// With level 5 in the file, LOG.LEVEL=4 gives 4, whereas log.level, LOG_LEVEL or an empty value
// leave 5.
TEST_F(LoadTest, EnvironmentOverridesOnlyKeysTheFileHolds) {
  struct Case {
    const char* name;
    std::string file;
    std::map<std::string, std::string> env;
    std::int64_t level;
    std::string flow;
  } cases[] = {
      {"override", "log:\n  level: 5\nflowTypeName: f\n", {{"LOG.LEVEL", "4"}}, 4, "f"},
      {"key not in file", "flowTypeName: f\n", {{"LOG.LEVEL", "4"}}, 0, "f"},
      {"empty value ignored", "log:\n  level: 5\n", {{"LOG.LEVEL", ""}}, 5, ""},
      {"top-level key", "flowTypeName: f\n", {{"FLOWTYPENAME", "g"}}, 0, "g"},
      {"lower-case name is not ours", "log:\n  level: 5\n", {{"log.level", "4"}}, 5, ""},
      {"underscore is not a dot", "log:\n  level: 5\n", {{"LOG_LEVEL", "4"}}, 5, ""},
  };
  for (const auto& c : cases) {
    dir_.Write("conf/app.yaml", c.file);
    // Replaces the whole map, so a variable from the previous row cannot reach this one.
    env_ = c.env;
    auto st = Run({"conf/app.yaml"});
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    EXPECT_EQ(cfg_.Log.Level, c.level) << c.name;
    EXPECT_EQ(cfg_.FlowTypeName, c.flow) << c.name;
  }
  // Only the file's own key paths are asked for, upper-cased with dots kept.
  dir_.Write("conf/app.yaml", "log:\n  Level: 5\nzeebe:\n  gatewayAddress: x\nempty: {}\n");
  // The runs in the loop above have already added names, which would otherwise be part of the
  // comparison.
  asked_.clear();
  ASSERT_TRUE(Run({"conf/app.yaml"}).ok());
  // Lookups are made for leaf values only: the empty map has no leaf, and the names log and zeebe
  // are not asked for by themselves.
  EXPECT_THAT(asked_, ElementsAre("LOG.LEVEL", "ZEEBE.GATEWAYADDRESS"));
}

// A section header with nothing below it is null and counts as no section. A variable cannot
// create the section either: MONITOR.ADDRESS has an effect only when the file holds
// monitor.address.
TEST_F(LoadTest, MonitorSectionIsOptional) {
  struct Case {
    const char* name;
    std::string file;
    std::map<std::string, std::string> env;
    std::optional<std::string> address;  // empty: no section
  } cases[] = {
      {"absent", "flowTypeName: f\n", {}, std::nullopt},
      {"empty section", "monitor:\n", {}, std::nullopt},
      {"given", "MONITOR:\n  address: 127.0.0.1:9464\n", {}, "127.0.0.1:9464"},
      {"overridden", "monitor:\n  address: :1\n", {{"MONITOR.ADDRESS", ":9464"}}, ":9464"},
      {"not looked up without the key", "flowTypeName: f\n", {{"MONITOR.ADDRESS", ":9"}}, {}},
  };
  for (const auto& c : cases) {
    dir_.Write("conf/app.yaml", c.file);
    env_ = c.env;
    auto st = Run({"conf/app.yaml"});
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    // The presence of the section is asserted before its address is read, since reading through an
    // empty optional is undefined.
    if (c.address) {
      ASSERT_TRUE(cfg_.Monitor.has_value()) << c.name;
      EXPECT_EQ(cfg_.Monitor->Address, *c.address) << c.name;
    } else {
      EXPECT_FALSE(cfg_.Monitor.has_value()) << c.name;
    }
  }
}

TEST_F(LoadTest, ShutdownGraceIsAbsentUnlessTheFileGivesIt) {
  dir_.Write("conf/app.yaml", "flowTypeName: f\n");
  ASSERT_TRUE(Run({"conf/app.yaml"}).ok());
  // Absence has to stay visible, because a zero would look like a value that the file had given.
  EXPECT_FALSE(cfg_.ShutdownGrace.has_value());

  dir_.Write("conf/app.yaml", "shutdownGrace: 5\n");
  // The variable replaces the file's 5, and its text "7" is then converted to a number like any
  // other decoded value.
  env_ = {{"SHUTDOWNGRACE", "7"}};
  ASSERT_TRUE(Run({"conf/app.yaml"}).ok());
  EXPECT_EQ(cfg_.ShutdownGrace, std::optional<std::int64_t>(7));

  // A word in place of a number must fail the load and name the field, not leave it quietly
  // absent.
  dir_.Write("conf/app.yaml", "shutdownGrace: soon\n");
  env_.clear();
  auto st = Run({"conf/app.yaml"});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("ShutdownGrace"));
}

// The default for held jobs depends on the concurrency. It is 32 for a concurrency of 4 or 8, but
// 64 for a concurrency of 64, so that the default does not fall below the concurrency. A value
// given explicitly is not raised: 4 held with a concurrency of 8 is refused.
TEST_F(LoadTest, WorkerSectionDefaultsOverridesAndRefusals) {
  struct Case {
    const char* name;
    std::string file;
    std::map<std::string, std::string> env;
    // Expected section (empty: none), as stream/concurrency/max held/tenants; or the error text.
    std::optional<std::tuple<bool, std::int64_t, std::int64_t, std::vector<std::string>>> want;
    // Has a default so that the successful rows can leave it out. A row that sets it is checked
    // for failure and its want is not read.
    std::string error{};
  } cases[] = {
      {"absent", "flowTypeName: f\n", {}, std::nullopt},
      {"not looked up without the key", "flowTypeName: f\n", {{"WORKER.CONCURRENCY", "8"}}, {}},
      {"empty keys take the defaults", "worker:\n  stream: false\n", {}, {{false, 4, 32, {}}}},
      {"every key",
       "Worker:\n  STREAM: true\n  concurrency: 16\n  maxJobsActive: 64\n"
       "  tenantIds: [a, b]\n",
       {},
       {{true, 16, 64, {"a", "b"}}}},
      {"a larger concurrency raises the default held",
       "worker:\n  concurrency: 64\n",
       {},
       {{false, 64, 64, {}}}},
      {"environment",
       "worker:\n  stream: false\n  concurrency: 2\n  tenantIds: [x]\n",
       {{"WORKER.STREAM", "true"}, {"WORKER.CONCURRENCY", "8"}, {"WORKER.TENANTIDS", "t1,t2"}},
       {{true, 8, 32, {"t1", "t2"}}}},
      {"zero concurrency",
       "worker:\n  concurrency: 0\n",
       {},
       {},
       "invalid config:  'Worker.Concurrency' must be between 1 and 1024, got 0"},
      {"too many threads",
       "worker:\n  concurrency: 5000\n",
       {},
       {},
       "invalid config:  'Worker.Concurrency' must be between 1 and 1024, got 5000"},
      {"negative held, from the environment",
       "worker:\n  maxJobsActive: 8\n",
       {{"WORKER.MAXJOBSACTIVE", "-1"}},
       {},
       "invalid config:  'Worker.MaxJobsActive' must be between 1 and 65536, got -1"},
      {"held below the concurrency",
       "worker:\n  concurrency: 8\n  maxJobsActive: 4\n",
       {},
       {},
       "invalid config:  'Worker.MaxJobsActive' (4) must not be below 'Worker.Concurrency' (8)"},
      {"every refusal at once",
       "worker:\n  concurrency: -2\n  maxJobsActive: 0\n"
       "  tenantIds: 'a,'\n",
       {},
       {},
       "invalid config:  'Worker.Concurrency' must be between 1 and 1024, got -2; "
       "'Worker.MaxJobsActive' must be between 1 and 65536, got 0; 'Worker.TenantIds[1]' is "
       "empty"},
      {"not a number",
       "worker:\n  concurrency: many\n",
       {},
       {},
       "unable to decode into struct:  1 error(s) decoding: cannot parse 'Worker.Concurrency' as "
       "int: parsing \"many\": invalid syntax"},
  };
  // Range refusals are joined into one message, while a decoding failure has its own prefix and is
  // reported without range checks. In the row with three refusals the text 'a,' splits into "a"
  // and an empty string, hence the complaint about index 1.
  for (const auto& c : cases) {
    dir_.Write("conf/app.yaml", c.file);
    env_ = c.env;
    auto st = Run({"conf/app.yaml"});
    if (!c.error.empty()) {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
      EXPECT_FALSE(cfg_.Worker.has_value()) << c.name;  // the record is left untouched
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    // An expected section that is empty means the load must succeed and still leave Worker unset.
    if (!c.want) {
      EXPECT_FALSE(cfg_.Worker.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(cfg_.Worker.has_value()) << c.name;
    // The names are bound by position, so they must keep the order of the tuple in the table.
    const auto& [stream, concurrency, held, tenants] = *c.want;
    EXPECT_EQ(cfg_.Worker->Stream, stream) << c.name;
    EXPECT_EQ(cfg_.Worker->Concurrency, concurrency) << c.name;
    // Asks for the effective number, because the default is worked out by this method from the
    // concurrency.
    EXPECT_EQ(cfg_.Worker->MaxJobsActiveOrDefault(), held) << c.name;
    EXPECT_EQ(cfg_.Worker->TenantIds, tenants) << c.name;
  }
}

// Environment values are plain text, yet they replace a list and a boolean from the file. The
// decoder splits "a:1,b:2" at the comma and reads "true" as a boolean.
TEST_F(LoadTest, EnvironmentTextIsDecodedLeniently) {
  dir_.Write("conf/app.yaml", "redis:\n  addrs: [x:1]\nzeebe:\n  usePlaintextConnection: false\n");
  env_ = {{"REDIS.ADDRS", "a:1,b:2"}, {"ZEEBE.USEPLAINTEXTCONNECTION", "true"}};
  auto st = Run({"conf/app.yaml"});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_THAT(cfg_.Redis.Addrs, ElementsAre("a:1", "b:2"));
  EXPECT_TRUE(cfg_.Zeebe.UsePlaintextConnection);
}

// The number 6379 becomes a list with one text element. Both empty text and a missing value give
// an empty list: the first is converted to one, the second leaves the new record's field
// untouched.
TEST_F(LoadTest, AddrsInEveryShape) {
  struct Case {
    std::string yaml;
    std::vector<std::string> want;
  } cases[] = {
      {"redis:\n  addrs: a:1,b:2\n", {"a:1", "b:2"}},
      {"redis:\n  addrs: a:1\n", {"a:1"}},
      {"redis:\n  addrs: [a:1, b:2]\n", {"a:1", "b:2"}},
      {"redis:\n  addrs: 6379\n", {"6379"}},
      {"redis:\n  addrs: ''\n", {}},
      {"redis:\n  addrs:\n", {}},
  };
  for (const auto& c : cases) {
    dir_.Write("conf/app.yaml", c.yaml);
    auto st = Run({"conf/app.yaml"});
    ASSERT_TRUE(st.ok()) << c.yaml << st.error().message();
    EXPECT_EQ(cfg_.Redis.Addrs, c.want) << c.yaml;
  }
}

// The formats deliver different value types: JSON and TOML give numbers and arrays here, the
// line-based ones give text such as "5" and "a,b". Decoding must bring them to the same record.
// The samples also vary the syntax, for instance separators of =, : or a space in the properties
// file.
TEST_F(LoadTest, EveryFormatGivesTheSameRecord) {
  struct Case {
    const char* file;
    std::string text;
  } cases[] = {
      {"app.json",
       R"({"RunMode":"debug","Log":{"Level":5,"Output":"file"},"Redis":{"Addrs":["a","b"]},)"
       R"("API":{"Timeout":30}})"},
      {"app.yaml",
       "RunMode: debug\nLog: {Level: 5, Output: file}\nRedis: {Addrs: [a, b]}\n"
       "API: {Timeout: 30}\n"},
      {"app.yml",
       "runmode: debug\nlog: {level: 5, output: file}\nredis: {addrs: 'a,b'}\n"
       "api: {timeout: '30'}\n"},
      {"app.toml",
       "RunMode = \"debug\"\n[Log]\nLevel = 5\nOutput = \"file\"\n[Redis]\nAddrs = [\"a\", \"b\"]\n"
       "[API]\nTimeout = 30\n"},
      {"app.properties",
       "# comment\nRunMode=debug\nLog.Level = 5\nlog.output: file\nredis.addrs "
       "a,b\napi.timeout=30\n"},
      {"app.props",
       "RunMode=debug\nLog.Level=5\nLog.Output=file\nRedis.Addrs=a,b\nAPI.Timeout=30\n"},
      {"app.prop",
       "RunMode=debug\nLog.Level=5\nLog.Output=file\nRedis.Addrs=a,b\nAPI.Timeout=30\n"},
      {"app.ini",
       "; comment\nRunMode = debug\n[Log]\nLevel = 5\nOutput = \"file\"\n[Redis]\nAddrs = a,b\n"
       "[API]\nTimeout: 30\n"},
      {"app.env",
       "RUNMODE=debug\nLOG.LEVEL=5\nexport LOG.OUTPUT=\"file\"\nREDIS.ADDRS=a,b\n"
       "API.TIMEOUT=30 # seconds\n"},
      {"app.dotenv",
       "RunMode='debug'\nLog.Level=5\nLog.Output=file\nRedis.Addrs=a,b\n"
       "API.Timeout=30\n"},
  };
  for (const auto& c : cases) {
    // A new directory per row is needed because the files share the base name app. In a common
    // directory the search could pick a file of an earlier row and read it in the wrong format.
    support::TempDir dir("marlit_config");
    dir.Write(std::string("conf/") + c.file, c.text);
    LoadOptions options;
    options.working_dir = dir.path();
    // Reports every variable as unset, so the values can come only from the file.
    options.getenv = [](const std::string&) { return std::nullopt; };
    Config cfg;
    auto st = Load({std::string("conf/") + c.file}, &cfg, options);
    ASSERT_TRUE(st.ok()) << c.file << ": " << st.error().message();
    EXPECT_EQ(cfg.RunMode, "debug") << c.file;
    EXPECT_EQ(cfg.Log.Level, 5) << c.file;
    EXPECT_EQ(cfg.Log.Output, "file") << c.file;
    EXPECT_THAT(cfg.Redis.Addrs, ElementsAre("a", "b")) << c.file;
    EXPECT_EQ(cfg.API.Timeout, 30) << c.file;
  }
}

// The expected texts are compared in full where possible, so even the two spaces after the first
// colon matter.
TEST_F(LoadTest, FailuresAndTheirTexts) {
  // This file exists, so its refusal comes from the extension and not from a failed search. The
  // YAML file next to it likewise rules out an empty directory as the reason for the other conf
  // rows.
  dir_.Write("conf/app.hcl", "a = 1\n");
  dir_.Write("conf/app.yaml", "log:\n  level: 1\n");
  dir_.Write("badyaml/app.yaml", "log:\n  level: [1\n");
  dir_.Write("badtoml/app.toml", "[log]\nlevel = = 5\n");
  dir_.Write("badjson/app.json", "{\"log\": }");
  // Holds three different decoding mistakes in one file, to check that they are reported together,
  // with their count.
  dir_.Write("dec/app.yaml", "log:\n  level: abc\n  rotationCount: -1\nredis:\n  addrs: {a: 1}\n");
  // The search messages print absolute directories, which are known only at run time.
  const std::string abs = dir_.path().string();
  struct Case {
    // Several paths make one search list. Two spellings of the same directory, missing and
    // ./missing, appear once in the message. A path without a slash adds no directory, so its list
    // is empty. A backslash belongs to the file name and is printed escaped.
    std::vector<std::string> paths;
    std::string want;  // whole text, or its beginning when `prefix`
    // Set where the message ends in a parser's own wording, which is not compared.
    bool prefix = false;
  } cases[] = {
      {{"./missing/app.yaml"},
       "Fatal error config file:  Config File \"app\" Not Found in [\"" + abs + "/missing/\"]"},
      {{"missing/app.yaml", "./missing/app.yaml", "/nowhere/app.json"},
       "Fatal error config file:  Config File \"app\" Not Found in [\"" + abs + "/missing/\" " +
           "\"/nowhere/\"]"},
      {{"conf\\app.yaml"},  // only "/" separates directories
       "Fatal error config file:  Config File \"conf\\\\app\" Not Found in []"},
      {{"app.yaml"}, "Fatal error config file:  Config File \"app\" Not Found in []"},
      {{"conf/app.hcl"}, "Fatal error config file:  Unsupported Config Type \"hcl\""},
      {{"conf/app.YAML"}, "Fatal error config file:  Unsupported Config Type \"YAML\""},
      {{"conf/app.xml"}, "Fatal error config file:  Unsupported Config Type \"xml\""},
      {{"conf/app"}, "Fatal error config file:  Config File Name Not Given in [\"conf/app\"]"},
      {{""}, "Fatal error config file:  Config File Name Not Given in [\"\"]"},
      {{"badyaml/app.yaml"},
       "Fatal error config file:  While parsing config: yaml-cpp: error at line 3, column 1: ",
       true},
      {{"badtoml/app.toml"},
       "Fatal error config file:  While parsing config: toml: line 2, column",
       true},
      {{"badjson/app.json"}, "Fatal error config file:  While parsing config: ", true},
      {{"dec/app.yaml"},
       "unable to decode into struct:  3 error(s) decoding: cannot parse 'Log.Level' as int: "
       "parsing \"abc\": invalid syntax; cannot parse 'Log.RotationCount', -1 overflows uint; "
       "'Redis.Addrs' expected type '[]string', got unconvertible type 'map'"},
  };
  // The format is taken from the extension as written, so YAML in capitals is unsupported although
  // yaml is accepted. A path without an extension is refused earlier, with a message about the
  // missing name.
  for (const auto& c : cases) {
    auto st = Run(c.paths);
    ASSERT_FALSE(st.ok()) << c.want;
    if (c.prefix) {
      EXPECT_THAT(st.error().message(), StartsWith(c.want));
    } else {
      EXPECT_EQ(st.error().message(), c.want);
    }
    EXPECT_EQ(cfg_.FlowTypeName, "");  // the record is left untouched
  }
}

// The search takes directories in the order of the paths and finishes one before going on to the
// next. That is why the bare app in one wins over app.ini in two, even though the bare name comes
// last within a directory. It is read as YAML, the format named by the last path.
TEST_F(LoadTest, SearchOrderAndPathRules) {
  // The bare name is tried after every extension, in the first directory that has a match.
  dir_.Write("one/app", "flowTypeName: bare\n");
  dir_.Write("two/app.ini", "flowTypeName = ini\n");
  auto st = Run({"one/app.yaml", "two/app.yaml"});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(cfg_.FlowTypeName, "bare");

  // A later path's name and format replace earlier ones; its directory is searched after.
  dir_.Write("two/cfg.toml", "flowTypeName = \"toml\"\n");
  // The name is now cfg, which does not exist in the first directory, so the search moves on to
  // the second.
  st = Run({"one/app.yaml", "two/cfg.toml"});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(cfg_.FlowTypeName, "toml");

  // A trailing dot gives no format: the name=value reader is used.
  dir_.Write("three/app.env", "FLOWTYPENAME=dotenv\n");
  // The text after the dot is empty, so the name is still app and app.env can be found.
  st = Run({"three/app."});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(cfg_.FlowTypeName, "dotenv");

  // An absolute directory is used as it is; a directory entry with a config name is skipped.
  std::filesystem::create_directories(dir_.path() / "four/app.json");
  dir_.Write("four/app.yaml", "flowTypeName: abs\n");
  // The path holds a .. step, so this also checks that an absolute path with such a step still
  // leads to the file.
  st = Run({Dir("four/../four/app.yaml")});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(cfg_.FlowTypeName, "abs");

  // An empty document leaves every field as the record initialises it.
  dir_.Write("five/app.yaml", "");
  cfg_.FlowTypeName = "x";
  st = Run({"five/app.yaml"});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(cfg_.FlowTypeName, "");
  EXPECT_EQ(cfg_.Log.Level, 0);
}

TEST_F(LoadTest, NonRegularFileIsRefusedWithoutBlocking) {
  // The directory has to be there first, since mkfifo does not create parent directories.
  std::filesystem::create_directories(dir_.path() / "fifo");
  // Opening a FIFO for reading normally waits until a writer appears. There is none here, so a
  // loader that opened it in the ordinary way would hang instead of returning an error.
  ASSERT_EQ(mkfifo(Dir("fifo/app.yaml").c_str(), 0600), 0);
  auto st = Run({"fifo/app.yaml"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "Fatal error config file:  read " + Dir("fifo/app.yaml") + ": not a regular file");
}

// ---- MustLoad: the process ends with status 1 and one line on standard error.

class MustLoadDeathTest : public LoadTest {};

TEST_F(MustLoadDeathTest, MissingFileExitsWithStatusOne) {
  // In this style the child starts the test program again and runs this test up to the exit
  // statement. It thus builds its own fixture and directory, so the pattern below leaves the end
  // of the directory name open.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Relative to the working directory, which the child inherits.
  auto cwd = std::filesystem::current_path();
  // MustLoad takes no options, so the process's own working directory has to be changed for a
  // relative path to lead into the temporary one.
  std::filesystem::current_path(dir_.path());
  EXPECT_EXIT(MustLoad({"./conf/app.yaml"}), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Fatal error config file:  "
              "Config File \"app\" Not Found in \\[\".*/marlit_config_[^/]*/conf/\"\\]\n$");
  // The working directory belongs to the whole process. It is put back so that later tests are not
  // affected and it no longer points into a directory about to be removed.
  std::filesystem::current_path(cwd);
}

TEST_F(MustLoadDeathTest, DecodeFailureExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The text "maybe" parses as JSON but is no accepted boolean, so the failure comes from decoding
  // and not from parsing.
  dir_.Write("conf/app.json", R"({"zeebe": {"usePlaintextConnection": "maybe"}})");
  // The first two groups match the time stamp: a date such as 2000/01/31 has 10 characters and a
  // time such as 23:59:59 has 8. The closing newline and end mark allow no further output after
  // the message.
  EXPECT_EXIT(MustLoad({Dir("conf/app.json")}), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} unable to decode into struct:  1 error\\(s\\) decoding: "
              "cannot parse 'Zeebe.UsePlaintextConnection' as bool: parsing \"maybe\": invalid "
              "syntax\n$");
}

TEST_F(MustLoadDeathTest, InvalidWorkerSettingExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both numbers are within their own ranges; only their relation, 2 held jobs for a concurrency
  // of 8, is refused.
  dir_.Write("conf/app.json", R"({"worker": {"concurrency": 8, "maxJobsActive": 2}})");
  EXPECT_EXIT(MustLoad({Dir("conf/app.json")}), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} invalid config:  'Worker.MaxJobsActive' \\(2\\) must not be "
              "below 'Worker.Concurrency' \\(8\\)\n$");
}

// The exit status tells the outcomes apart: 7 means the values were loaded and kept, 3 that they
// differ, and 1 that MustLoad itself gave up. The second call names a missing file, so it would
// end with 1 if it tried to load again.
TEST_F(MustLoadDeathTest, LoadsOnceIntoC) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  dir_.Write("conf/app.yaml", kYaml);
  // In a child, so that the program-wide instance and its run-once guard start fresh.
  EXPECT_EXIT(
      {
        MustLoad({Dir("conf/app.yaml")});
        MustLoad({Dir("missing/app.yaml")});  // a second call does nothing
        std::_Exit(C.FlowTypeName == "update-property" && C.Log.Level == 5 ? 7 : 3);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace marlit::app::config
