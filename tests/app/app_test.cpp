#include "app/app.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "logger/logger.h"
#include "support/temp_dir.h"

namespace marlit::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;

// Blocked before main and so before any thread exists, as Run does in the worker: no thread of this
// test binary can be killed by the signals the tests send to the process.
const bool kBlocked = [] {
  sigset_t set;
  sigemptyset(&set);
  for (int s : StopSignals()) sigaddset(&set, s);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}();

// Collects log lines and lets a test wait, bounded, for one to appear.
class Capture : public logger::Writer {
 public:
  errors::Status Write(std::string_view line) override {
    {
      std::lock_guard lock(mu_);
      text_ += line;
    }
    cv_.notify_all();
    return errors::Ok();
  }
  // Waits until `part` has been written `times` times.
  bool WaitFor(const std::string& part, std::size_t times = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      std::size_t n = 0;
      for (auto pos = text_.find(part); pos != std::string::npos; pos = text_.find(part, pos + 1)) {
        ++n;
      }
      return n >= times;
    });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

class AppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<support::TempDir>("app_test");
    ASSERT_TRUE(scratch_->ok());
    dir_ = scratch_->path();
    // Loaded once per process: every Init of this binary sees this file. The empty Output keeps
    // the test's capture writer.
    std::ofstream(dir_ / "app.json") << R"({"RunMode": "unit", "Log": {"Level": 4}})";
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(kBlocked);
    capture_ = std::make_shared<Capture>();
    logger::SetOutput(capture_);
    logger::SetVersion("v-test");
  }
  void TearDown() override {
    SetComponentBuilder(nullptr);
    logger::SetOutput(logger::StderrWriter());
  }

  std::vector<Option> Opts(const std::string& version = "v1") const {
    return {SetConfigFile((dir_ / "app.json").string()), SetVersion(version)};
  }

  static inline std::unique_ptr<support::TempDir> scratch_;
  static inline fs::path dir_;
  std::shared_ptr<Capture> capture_;
  const util::Context ctx_ = logger::NewTagContext(util::Context::Background(), "__main__");
};

TEST_F(AppTest, InitWritesTheStartLineAndByDefaultOpensNothing) {
  auto clean =
      Init(ctx_, {SetConfigFile((dir_ / "app.json").string()), SetVersion("v1"), SetVersion("v2")});
  ASSERT_TRUE(clean.ok()) << clean.error().message();
  const std::string want = "msg=\"服务启动，运行模式：unit，版本号：v2，进程号：" +
                           std::to_string(::getpid()) + "\" tag=__main__ version=v-test\n";
  EXPECT_NE(capture_->Text().find(want), std::string::npos) << capture_->Text();
  (*clean)();
}

TEST_F(AppTest, CleanUpClosesTheJobWorkerBeforeTheClients) {
  // A stand-in job worker: a thread that keeps "handling" until told to stop.
  std::atomic<bool> stop{false};
  std::atomic<bool> worker_done{false};
  std::atomic<bool> clients_closed_after_worker{false};
  std::vector<std::string> order;
  std::thread worker;
  SetComponentBuilder([&]() -> errors::Result<Components> {
    worker = std::thread([&] {
      while (!stop.load()) std::this_thread::yield();
      worker_done = true;
    });
    return Components{[&] {
                        order.push_back("cache");
                        order.push_back("engine");
                        clients_closed_after_worker = worker_done.load();
                      },
                      [&] {
                        order.push_back("worker");
                        stop = true;
                        worker.join();
                        return true;
                      }};
  });
  auto clean = Init(ctx_, Opts());
  ASSERT_TRUE(clean.ok());
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE((*clean)());
  EXPECT_EQ(order, (std::vector<std::string>{"worker", "cache", "engine"}));
  EXPECT_TRUE(clients_closed_after_worker);
}

TEST_F(AppTest, CleanUpTellsWhenTheJobWorkerRanOutOfGraceAndStillClosesTheClients) {
  bool clients_closed = false;
  SetComponentBuilder([&]() -> errors::Result<Components> {
    return Components{[&] { clients_closed = true; }, [] { return false; }};
  });
  auto clean = Init(ctx_, Opts());
  ASSERT_TRUE(clean.ok());
  EXPECT_FALSE((*clean)());
  EXPECT_TRUE(clients_closed);
}

TEST_F(AppTest, ComponentErrorComesBackUnchangedWithoutCleanUp) {
  SetComponentBuilder([&]() -> errors::Result<Components> {
    return errors::Error("dial tcp 127.0.0.1:1: connect: connection refused 100%");
  });
  auto clean = Init(ctx_, Opts());
  ASSERT_FALSE(clean.ok());
  EXPECT_EQ(clean.error().message(), "dial tcp 127.0.0.1:1: connect: connection refused 100%");
}

// Sends `signals` to the process one at a time, each after the previous one has been logged.
void SendInTurn(Capture& capture, const std::vector<int>& signals, std::atomic<bool>& failed) {
  for (std::size_t i = 0; i < signals.size(); ++i) {
    ::kill(::getpid(), signals[i]);
    if (!capture.WaitFor("接收到信号[", i + 1)) {
      failed = true;
      ::kill(::getpid(), SIGQUIT);  // unblocks the waiting test
      return;
    }
  }
}

TEST_F(AppTest, WaitForStopLogsEverySignalAndStopsOnTheStopSignals) {
  struct Case {
    std::vector<int> signals;
    std::vector<std::string> names;
  } cases[] = {
      {{SIGINT}, {"interrupt"}},
      {{SIGTERM}, {"terminated"}},
      {{SIGQUIT}, {"quit"}},
      {{SIGHUP, SIGHUP, SIGINT}, {"hangup", "hangup", "interrupt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.back());
    capture_ = std::make_shared<Capture>();
    logger::SetOutput(capture_);
    SignalQueue queue(StopSignals());
    std::atomic<bool> failed{false};
    std::thread sender(SendInTurn, std::ref(*capture_), c.signals, std::ref(failed));
    const int state = WaitForStop(ctx_, queue);
    sender.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(state, 0);
    std::string want;
    for (const auto& name : c.names) {
      want += "msg=\"接收到信号[" + name + "]\" tag=__main__ version=v-test\n";
    }
    // Each line from its message on (the time stamp and level come first).
    std::string got;
    const std::string text = capture_->Text();
    for (auto pos = text.find("msg="); pos != std::string::npos; pos = text.find("msg=", pos)) {
      const auto end = text.find('\n', pos) + 1;
      got += text.substr(pos, end - pos);
      pos = end;
    }
    EXPECT_EQ(got, want);
  }
}

TEST(SignalQueueTest, RoomForOne) {
  ASSERT_TRUE(kBlocked);
  SignalQueue queue(StopSignals());
  EXPECT_EQ(queue.WaitFor(0ms), std::nullopt);
  // Two signals arriving while nobody reads: the first keeps its place, the second is dropped.
  ::kill(::getpid(), SIGHUP);
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(queue.WaitFor(0ms), SIGHUP);
  EXPECT_EQ(queue.WaitFor(0ms), std::nullopt);
  // The same signal twice is held once.
  ::kill(::getpid(), SIGINT);
  ::kill(::getpid(), SIGINT);
  EXPECT_EQ(queue.WaitFor(0ms), SIGINT);
  EXPECT_EQ(queue.WaitFor(0ms), std::nullopt);
}

TEST(SignalQueueTest, TakesASignalThatArrivesDuringTheWait) {
  ASSERT_TRUE(kBlocked);
  SignalQueue queue(StopSignals());
  std::thread sender([] { ::kill(::getpid(), SIGQUIT); });
  EXPECT_EQ(queue.WaitFor(kWait), SIGQUIT);
  sender.join();
}

TEST(SignalQueueTest, DestructionDropsPendingSignalsAndRestoresTheMask) {
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  ASSERT_EQ(sigismember(&before, SIGUSR1), 0);
  {
    SignalQueue queue({SIGUSR1});
    sigset_t during;
    pthread_sigmask(SIG_SETMASK, nullptr, &during);
    EXPECT_EQ(sigismember(&during, SIGUSR1), 1);
    ::kill(::getpid(), SIGUSR1);  // still pending when the queue goes: dropped, not delivered
  }
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGUSR1), 0);
}

}  // namespace
}  // namespace marlit::app
