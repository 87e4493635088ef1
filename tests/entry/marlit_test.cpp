// Runs the built marlit binary: command line, exit statuses, start-up failures and signals.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. Process copies these entries so that the child
// inherits the test's environment.
extern char** environ;

namespace marlit::entry {
namespace {

namespace fs = std::filesystem;
using support::ReadFile;
using namespace std::chrono_literals;

// Upper bound for both waits in Process. They poll every 5ms, so a passing run returns as soon as
// its condition holds.
constexpr auto kWait = 15s;
const fs::path kBinary = fs::path(MARLIT_BINARY_DIR) / "src/entry/marlit";
// The same run with a start-up that waits until the test releases it.
const fs::path kHeldStart = MARLIT_HELD_START_PATH;

// The search resumes one byte after each match, so overlapping matches count: "aa" occurs twice in
// "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// One run of a binary with its standard output and error in files. Its standard input is empty,
// or, with `held`, a pipe that stays open until Release.
class Process {
 public:
  Process(const fs::path& dir, const std::vector<std::string>& args,
          const std::vector<std::string>& env = {}, const fs::path& binary = kBinary,
          bool held = false)
      : out_(dir / "stdout"), err_(dir / "stderr") {
    // posix_spawn wants arrays of mutable pointers ending in null. The strings are all in place
    // before a pointer is taken, because growing the vector later could move them and leave the
    // pointers dangling.
    std::vector<std::string> argv_text = {binary.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The test's entries go before the inherited ones, so a lookup that stops at the first match
    // finds the test's value.
    std::vector<std::string> env_text = env;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int input[2] = {-1, -1};
    // O_CLOEXEC closes the child's copies of both pipe ends on exec, while the duplicate on
    // descriptor 0 stays open. Without it the child would hold a write end of its own input and
    // never read end of file.
    if (held && ::pipe2(input, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, input[0], 0);
      hold_ = input[1];
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    // Runs in one test share these two files, so O_TRUNC is needed to keep an earlier run's output
    // out of the next run's checks.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child starts with the stop signals unblocked and at their defaults, like a real start.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The mask and the default set are ignored unless their flags are given here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawn returns an error number instead of setting errno, so zero is the only success.
    spawned_ = posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv.data(), envp.data()) == 0;
    // The child has its own duplicate of the read end. The write end stays open in hold_ until
    // Release.
    if (input[0] >= 0) ::close(input[0]);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  // A child that is still running is killed and reaped, so a failed assertion leaves no process
  // behind. Once status_ is set the child has been reaped and its pid may belong to another
  // process, so no signal is sent.
  ~Process() {
    Release();
    if (spawned_ && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would close the same descriptor and kill the same child a second time.
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool spawned() const { return spawned_; }

  // The exit status, or 128 + the signal that ended it; empty if it is still running after kWait.
  std::optional<int> Wait() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // Exited is evaluated before the clock, so the child is polled once more even when the
    // deadline has passed.
    while (!Exited() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return status_;
  }
  // Reaps the child without blocking and keeps the result, because a child can be waited for only
  // once. Later calls answer from status_.
  bool Exited() {
    if (status_) return true;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
    // Adding 128 keeps death by a signal apart from a normal exit: SIGTERM (15) gives 143, whereas
    // a worker that handles it and stops cleanly gives 0.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
  }
  // Waits until standard error holds `part`; false after kWait or if the process ended first.
  bool WaitForStderr(const std::string& part) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Stderr().find(part) != std::string::npos) return true;
      // The text is read again after the exit, since the child may have written its last lines
      // between the first read and its end.
      if (Exited()) return Stderr().find(part) != std::string::npos;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // A signal to a process that blocks it is pending once this returns.
  void Signal(int signal) const { ::kill(pid_, signal); }
  // Lets a held start-up go on.
  void Release() {
    // Closing the only write end makes the child's read return 0, which ends its waiting loop. The
    // reset to -1 makes a repeated call harmless, including the one from the destructor.
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
  }
  std::string Stdout() const { return ReadFile(out_); }
  std::string Stderr() const { return ReadFile(err_); }

 private:
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  int hold_ = -1;  // the write end of a held start-up's standard input
  bool spawned_ = false;
  // Empty until the child has been reaped.
  std::optional<int> status_;
};

// Each test gets its own scratch directory and Redis server, so stopping the server in one test
// cannot disturb another.
class MarlitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
    // The worker proves its cache connection at start; the engine is only contacted later.
    auto redis = support::RedisServer::Start();
    ASSERT_TRUE(redis.ok()) << redis.error().message();
    redis_ = std::move(*redis);
  }

  // Writes app.json and returns its path. `log` is inserted as raw JSON, so it must be a complete
  // value; an empty `redis_addr` selects the fixture's server.
  std::string Config(const std::string& log, const std::string& redis_addr = "") {
    const fs::path path = dir_ / "app.json";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before a child can open it.
    std::ofstream(path) << R"({"RunMode": "debug", "FlowTypeName": "entry-test", )"
                        << R"("Zeebe": {"GatewayAddress": "127.0.0.1:1", )"
                        << R"("UsePlaintextConnection": true}, "Redis": {"Addrs": [")"
                        << (redis_addr.empty() ? redis_->Address() : redis_addr)
                        << R"("]}, "Log": )" << log << "}";
    return path.string();
  }

  // Must stay ahead of dir_, which is initialized from it; members are initialized in declaration
  // order.
  support::TempDir scratch_{"marlit_test"};
  const fs::path& dir_ = scratch_.path();
  std::unique_ptr<support::RedisServer> redis_;
};

const char* const kStderrInfo = R"({"Level": 4, "Output": "stderr"})";

TEST_F(MarlitTest, VersionAndHelpExitZeroWithoutConf) {
  struct Case {
    std::vector<std::string> args;
    std::string want_prefix;
  } cases[] = {
      {{"-v"}, "marlit version v3.0.9\n"},
      {{"--version"}, "marlit version v3.0.9\n"},
      {{"-h"}, "NAME:\n   marlit - Pelmora流程修改资产属性服务\n"},
      {{"--help"}, "NAME:\n   marlit - Pelmora流程修改资产属性服务\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Process p(dir_, c.args);
    ASSERT_TRUE(p.spawned());
    EXPECT_EQ(p.Wait(), 0);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(p.Stdout().rfind(c.want_prefix, 0), 0u) << p.Stdout();
    EXPECT_EQ(p.Stderr(), "");
  }
}

TEST_F(MarlitTest, MissingConfPrintsHelpLogsOneErrorAndExitsOne) {
  Process p(dir_, {});
  ASSERT_TRUE(p.spawned());
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(
      p.Stdout().find("GLOBAL OPTIONS:\n   --conf value, -c value  配置文件(.json,.yaml,.toml)"),
      std::string::npos)
      << p.Stdout();
  const std::string err = p.Stderr();
  // One newline means one log line: the help text must go to standard output only.
  EXPECT_EQ(Count(err, "\n"), 1u) << err;
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(^time="[^"]+" level=error msg="Required flag \\"conf\\" not set" )"
                      R"(tag=__main__ version=v3\.0\.9\n$)")))
      << err;
}

TEST_F(MarlitTest, UndefinedFlagIsAnIncorrectUsage) {
  Process p(dir_, {"--port", "1"});
  ASSERT_TRUE(p.spawned());
  EXPECT_EQ(p.Wait(), 1);
  // The flag is given with two dashes but reported with one.
  EXPECT_EQ(p.Stdout().rfind("Incorrect Usage. flag provided but not defined: -port\n\nNAME:", 0),
            0u)
      << p.Stdout();
  EXPECT_NE(p.Stderr().find("msg=\"flag provided but not defined: -port\" tag=__main__"),
            std::string::npos);
}

TEST_F(MarlitTest, MissingConfigurationFileExitsOne) {
  Process p(dir_, {"-c", (dir_ / "absent/app.yaml").string()});
  ASSERT_TRUE(p.spawned());
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_TRUE(std::regex_search(
      p.Stderr(),
      std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Fatal error config file:  Config File "app")")))
      << p.Stderr();
}

TEST_F(MarlitTest, RefusedLoggerSetUpExitsOneAfterLoggingTheError) {
  // MaxAge and RotationCount exclude each other, so the logger refuses this set-up. Both expected
  // lines still reach standard error, although the configured output is a file.
  const std::string conf =
      Config(R"({"Level": 4, "Output": "file", "OutputFile": ")" +
             (dir_ / "logs/app.log").string() + R"(", "MaxAge": 1440, "RotationCount": 5})");
  Process p(dir_, {"--conf=" + conf});
  ASSERT_TRUE(p.spawned());
  EXPECT_EQ(p.Wait(), 1);
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("msg=\"服务启动，运行模式：debug，版本号：v3.0.9，进程号："),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("level=error msg=\"options MaxAge and RotationCount cannot be both set\" "
                     "tag=__main__ version=v3.0.9"),
            std::string::npos)
      << err;
}

TEST_F(MarlitTest, UnreachableCacheExitsOneAfterLoggingTheError) {
  // The server is stopped before the worker starts, so the configuration names an address where
  // nothing answers.
  redis_->Stop();
  Process p(dir_, {"-c", Config(kStderrInfo)});
  ASSERT_TRUE(p.spawned());
  EXPECT_EQ(p.Wait(), 1);
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("level=error msg=\"Redis客户端Ping错误: "), std::string::npos) << err;
  EXPECT_NE(err.find("tag=__main__ version=v3.0.9"), std::string::npos) << err;
  // A failed start must not log the exit line that a stopped worker writes.
  EXPECT_EQ(err.find("服务退出"), std::string::npos) << err;
}

TEST_F(MarlitTest, HangupIsLoggedAndIgnoredThenTerminateStopsWithZero) {
  Process p(dir_, {"-conf", Config(kStderrInfo)});
  ASSERT_TRUE(p.spawned());
  ASSERT_TRUE(p.WaitForStderr("服务启动")) << p.Stderr();
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForStderr("msg=\"接收到信号[hangup]\" tag=__main__")) << p.Stderr();
  EXPECT_FALSE(p.Exited());
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  const std::string err = p.Stderr();
  const auto terminated = err.find("msg=\"接收到信号[terminated]\" tag=__main__");
  ASSERT_NE(terminated, std::string::npos) << err;
  // Searching from the position of the terminate line also proves the order: the exit line comes
  // after it.
  EXPECT_NE(err.find("msg=\"服务退出\" tag=__main__ version=v3.0.9", terminated), std::string::npos)
      << err;
}

TEST_F(MarlitTest, SignalDuringStartUpIsHeldUntilTheWorkerHasStarted) {
  Process p(dir_, {Config(kStderrInfo)}, {}, kHeldStart, true);
  ASSERT_TRUE(p.spawned());
  // The child starts with default signal actions, so a signal sent too early would simply kill it.
  // The start line shows that the worker has got far enough to hold signals back.
  ASSERT_TRUE(p.WaitForStderr("服务启动")) << p.Stderr();
  p.Signal(SIGINT);
  EXPECT_FALSE(p.Exited());
  EXPECT_EQ(p.Stderr().find("接收到信号"), std::string::npos) << p.Stderr();
  p.Release();
  // The held program's main returns 1 whenever app::Run returns, so a status of 0 shows that the
  // process ended inside the run.
  EXPECT_EQ(p.Wait(), 0);
  const std::string err = p.Stderr();
  EXPECT_EQ(Count(err, "接收到信号"), 1u) << err;
  EXPECT_NE(err.find("接收到信号[interrupt]"), std::string::npos) << err;
  EXPECT_NE(err.find("服务退出"), std::string::npos) << err;
}

// One signal fits in the queue during start-up. SIGHUP takes that place, so SIGTERM is lost, and
// after the release the worker logs the hangup and runs on.
TEST_F(MarlitTest, ASecondSignalDuringStartUpIsDropped) {
  Process p(dir_, {Config(kStderrInfo)}, {}, kHeldStart, true);
  ASSERT_TRUE(p.spawned());
  ASSERT_TRUE(p.WaitForStderr("服务启动")) << p.Stderr();
  p.Signal(SIGHUP);
  p.Signal(SIGTERM);  // finds the queue full
  p.Release();
  ASSERT_TRUE(p.WaitForStderr("接收到信号[hangup]")) << p.Stderr();
  // Since SIGTERM was dropped, another signal is needed to stop the worker. It is sent after the
  // hangup was logged, when the queue has room again.
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  const std::string err = p.Stderr();
  EXPECT_EQ(err.find("接收到信号[terminated]"), std::string::npos) << err;
  EXPECT_NE(err.find("接收到信号[interrupt]"), std::string::npos) << err;
}

TEST_F(MarlitTest, WithLogFilesTheStartLineStaysOnStderrAndLaterLinesGoToTheFiles) {
  const fs::path log = dir_ / "logs/app.log";
  Process p(dir_, {"-c", Config(R"({"Level": 4, "Format": "json", "Output": "file",)"
                                R"( "OutputFile": ")" +
                                log.string() + R"(", "RotationTime": 60})")});
  ASSERT_TRUE(p.spawned());
  ASSERT_TRUE(p.WaitForStderr("服务启动")) << p.Stderr();
  EXPECT_TRUE(p.WaitForStderr("level=info msg=\"服务启动")) << p.Stderr();  // text layout
  p.Signal(SIGQUIT);
  EXPECT_EQ(p.Wait(), 0);
  // The configured path is a link to the current log file, and reading through it gives that
  // file's text.
  ASSERT_TRUE(fs::is_symlink(log));
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find(R"("msg":"接收到信号[quit]")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("msg":"服务退出")"), std::string::npos) << text;
  EXPECT_EQ(p.Stderr().find("服务退出"), std::string::npos);
  // The link target is a bare file name without a directory. With RotationTime 60 its digits end
  // in 00, as in app.log.202403050700.
  EXPECT_TRUE(
      std::regex_search(fs::read_symlink(log).string(), std::regex(R"(^app\.log\.\d{8}\d\d00$)")))
      << fs::read_symlink(log);
}

}  // namespace
}  // namespace marlit::entry
