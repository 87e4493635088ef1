#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace marlit::init::zeebe::testing {

// Permits handed out by the test, taken by handlers; every wait is bounded.
class Gate {
 public:
  void Release(int permits) {
    {
      std::lock_guard lock(mu_);
      permits_ += permits;
    }
    cv_.notify_all();
  }
  bool Acquire(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return permits_ > 0; })) return false;
    --permits_;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int permits_ = 0;
};

// Waits, bounded, for a condition on state guarded by `mu` and signalled through `cv`.
template <class Pred>
bool WaitFor(std::mutex& mu, std::condition_variable& cv, Pred pred,
             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, timeout, pred);
}

// A gateway served in-process on a free loopback port (written to `port`), and a plaintext
// channel to it.
inline std::unique_ptr<grpc::Server> ServeOnLoopback(grpc::Service& gateway, int& port) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&gateway);
  return builder.BuildAndStart();
}
inline std::shared_ptr<grpc::Channel> LoopbackChannel(int port) {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                             grpc::InsecureChannelCredentials());
}

}  // namespace marlit::init::zeebe::testing
