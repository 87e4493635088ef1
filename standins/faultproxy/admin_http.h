#pragma once
// The proxy's admin side, JSON over HTTP on 127.0.0.1:
//   GET  /faults   the faults in force
//   POST /faults   {"latency_ms", "jitter_ms", "bandwidth_bps", "stall", "refuse", "cut"} sets
//                  the whole set (an absent member is off; "cut" is "none", "up" or "down");
//                  answers the set in force, 400 on an unknown member or a bad value
//   POST /reset    resets every live connection: {"reset": <count>}
//   GET  /stats    {"accepted", "live", "refused", "resets", "bytes_up", "bytes_down",
//                   "dropped_up", "dropped_down"}

#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "errors/error.h"
#include "fault_proxy.h"

namespace httplib {
class Server;
}

namespace marlit::standins::faultproxy {

// Faults from the admin side's JSON; an error names the member at fault.
errors::Result<Faults> ParseFaults(const nlohmann::json& body);
nlohmann::json ToJson(const Faults& faults);

class AdminServer {
 public:
  explicit AdminServer(FaultProxy& proxy);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // port 0: any free port.
  errors::Status Start(int port);
  void Stop();
  int port() const { return port_; }

 private:
  FaultProxy& proxy_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace marlit::standins::faultproxy
