#pragma once
// The monitoring listener: an HTTP server on its own thread with /metrics (Prometheus text
// format), /healthz (liveness: the job worker's poll loop runs) and /readyz (readiness: the
// gateway answers activation requests, an access token for it can be had, and Redis answers PING;
// never while shutting down).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "errors/error.h"
#include "monitor/metrics.h"

namespace httplib {
class Server;
}

namespace marlit::monitor {

struct ListenerOptions {
  std::string address{};  // "host:port"; an empty host means every interface, port 0 a free one
  // Redis's PING within the given time; empty: readiness does not ask the cache.
  std::function<errors::Status(std::chrono::milliseconds)> ping{};
  // Why no call to the gateway can be authorised right now (no access token can be had); empty
  // text: nothing in the way. Empty function: the gateway needs no credentials.
  std::function<std::string()> credentials{};
  // Fits a probe's usual one-second limit.
  std::chrono::milliseconds ping_timeout{800};
  Registry* registry = nullptr;              // null: Global()
  Health* health = nullptr;                  // null: GlobalHealth()
  std::function<Clock::time_point()> now{};  // empty: the steady clock
  std::string proc = "/proc";                // where the process metrics are read
};

// "host:port" split; "[::1]:9464" gives host "::1". Refuses a missing or out-of-range port.
errors::Result<std::pair<std::string, int>> SplitAddress(const std::string& address);

class Listener {
 public:
  // Binds the address (so a taken port is an error here, not later), then serves on a thread of
  // its own. Arms the liveness window.
  static errors::Result<std::unique_ptr<Listener>> Start(ListenerOptions options);
  ~Listener();  // Stop
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound "host:port" (with the real port when 0 was asked for).
  const std::string& address() const { return bound_; }
  int port() const { return port_; }

  // Readiness answers 503 from now on; /metrics and /healthz go on.
  void Stopping();
  // Stops serving and joins the thread; waits for requests in progress. Idempotent.
  void Stop();

 private:
  explicit Listener(ListenerOptions options);
  void Route();
  // Empty when ready, else why not: what /readyz answers and marlit_ready shows.
  std::string NotReady() const;

  ListenerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> done_{false};  // the serving thread has ended
  std::string bound_;
  int port_ = 0;
};

}  // namespace marlit::monitor
