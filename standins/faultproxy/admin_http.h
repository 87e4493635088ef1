#pragma once
// The proxy's admin side, JSON over HTTP on 127.0.0.1:
//   GET  /faults   the faults in force
//   POST /faults   {"latency_ms", "jitter_ms", "bandwidth_bps", "stall", "refuse", "cut"} sets
//                  the whole set (an absent member is off; "cut" is "none", "up" or "down");
//                  answers the set in force, 400 on an unknown member or a bad value
//   POST /reset    resets every live connection: {"reset": <count>}
//   GET  /stats    {"accepted", "live", "refused", "resets", "bytes_up", "bytes_down",
//                   "dropped_up", "dropped_down"}

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "fault_proxy.h"
#include "standins/admin/admin_http.h"

namespace marlit::standins::faultproxy {

// Faults from the admin side's JSON; an error names the member at fault.
errors::Result<Faults> ParseFaults(const nlohmann::json& body);
nlohmann::json ToJson(const Faults& faults);

class AdminServer {
 public:
  explicit AdminServer(FaultProxy& proxy);

  // port 0: any free port.
  errors::Status Start(int port);
  void Stop();
  int port() const { return listener_.port(); }

 private:
  void Routes(httplib::Server& server);

  FaultProxy& proxy_;
  admin::Listener listener_;
};

}  // namespace marlit::standins::faultproxy
