// The worker under a stand-in for systemd: a datagram socket of the test's own named by
// NOTIFY_SOCKET, with the watchdog asked for through WATCHDOG_USEC. What arrives and in which
// order; and that the watchdog pings follow the poll loop's progress, not a clock.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/worker_stack.h"

namespace marlit::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kProject[] = "p1";
constexpr char kJobType[] = "notify-update";
// A short watchdog interval keeps the test short; the worker pings at most every quarter of it.
constexpr auto kWatchdog = 1s;

// systemd's side of the notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    bound_ = fd_ >= 0 && path.size() < sizeof addr.sun_path &&
             ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  std::string env() const { return "NOTIFY_SOCKET=" + path_; }

  // The next message within `timeout`; empty when none came.
  std::string Next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

  // Every message within `window`, waiting for all of it.
  std::vector<std::string> During(std::chrono::milliseconds window) {
    std::vector<std::string> out;
    const auto end = std::chrono::steady_clock::now() + window;
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
      if (std::string m = Next(left); !m.empty()) out.push_back(m);
    }
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

class Notify : public WorkerStack {
 protected:
  Notify()
      : WorkerStack(
            {.project = kProject, .job_type = kJobType, .fixture = NoteDeviceFixture(kProject)}) {}

  void SetUp() override {
    WorkerStack::SetUp();
    if (HasFatalFailure()) return;
    socket_ = std::make_unique<NotifySocket>((dir_ / "notify").string());
    ASSERT_TRUE(socket_->bound());
  }

  std::vector<std::string> Env() const {
    return {socket_->env(),
            "WATCHDOG_USEC=" + std::to_string(std::chrono::microseconds(kWatchdog).count())};
  }

  // Reads messages until `want` arrives (within `timeout`); the ones before it are kept in
  // `before`.
  bool ReadUntil(const std::string& want, std::chrono::seconds timeout,
                 std::vector<std::string>& before) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      const std::string m = socket_->Next(100ms);
      if (m == want) return true;
      if (!m.empty()) before.push_back(m);
    }
    return false;
  }

  std::unique_ptr<NotifySocket> socket_;
};

TEST_F(Notify, ReadyThenWatchdogWhileJobsFlowThenStopping) {
  StartWorker(json::object(), Env());
  EXPECT_EQ(socket_->Next(30000ms), "READY=1") << worker_->Log();

  // Each job wakes the poll loop: its arrival ends the waiting activation request.
  int pings = 0;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (pings < 3 && std::chrono::steady_clock::now() < end) {
    const json job = WaitEnded(PostNoteJob());
    ASSERT_EQ(job.value("state", ""), "completed") << job.dump();
    for (const std::string& m : socket_->During(300ms)) {
      EXPECT_EQ(m, "WATCHDOG=1");
      ++pings;
    }
  }
  EXPECT_GE(pings, 3);

  worker_->Signal(SIGTERM);
  std::vector<std::string> before;
  EXPECT_TRUE(ReadUntil("STOPPING=1", 30s, before)) << worker_->Log();
  for (const std::string& m : before) EXPECT_EQ(m, "WATCHDOG=1");
  auto status = worker_->Wait(30s);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(socket_->Next(0ms), "") << "a message after STOPPING=1";
}

TEST_F(Notify, AHungPollLoopStopsTheWatchdogPings) {
  // A gateway that takes the connection and never answers: the activation request waits for its
  // deadline (20 s), and the poll loop with it.
  const int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(mute, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(mute, 16), 0);
  ASSERT_EQ(::getsockname(mute, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  StartWorker({{"Zeebe", {{"GatewayAddress", address}}}}, Env());
  EXPECT_EQ(socket_->Next(30000ms), "READY=1") << worker_->Log();
  // Four watchdog intervals: a timer would have pinged at least eight times. The loop's one pass
  // may come just after READY=1.
  const std::vector<std::string> during = socket_->During(4 * kWatchdog);
  EXPECT_LE(during.size(), 1u);
  for (const std::string& m : during) EXPECT_EQ(m, "WATCHDOG=1");

  worker_->Signal(SIGTERM);
  std::vector<std::string> before;
  EXPECT_TRUE(ReadUntil("STOPPING=1", 30s, before)) << worker_->Log();
  EXPECT_TRUE(before.empty());
  auto status = worker_->Wait(30s);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 0);
  ::close(mute);
}

}  // namespace
}  // namespace marlit::e2e
