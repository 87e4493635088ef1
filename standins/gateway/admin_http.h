#pragma once
// The stand-in's admin side, JSON over HTTP on 127.0.0.1:
//   POST /jobs          {"type", "customHeaders", "variables", "retries", "bpmnProcessId",
//                        "elementId", "tenantId"} -> {"key"}; headers and variables as JSON
//                        objects, or as texts sent unchanged
//   GET  /jobs          every job; GET /jobs/<key> one job (404 when unknown)
//   GET  /requests      every ActivateJobs request received
//   GET  /streams       every StreamActivatedJobs call, open or ended
//   GET  /counters      {"pushed", "yielded", "givenBackOnClose"}
//   POST /faults/stall-streams {"open": bool, "next": n}: the open streams stall (when "open"),
//                       and the next n opened (when "next" is given) -> {"stalled": count}
//   POST /faults/streams-unimplemented {"on": bool}: StreamActivatedJobs answers UNIMPLEMENTED
//   POST /faults/refuse-activations {"count", "code", "message"}: the next `count` ActivateJobs
//                       requests are answered with that gRPC status
//   POST /faults/reject-calls {"count", "method"}: the next `count` calls (of that method only,
//                       when given) are answered UNAUTHENTICATED
//   POST /faults/tokens-issued-from {"epochSeconds"}: tokens with an earlier `iat` are refused
//   GET  /calls         {"unauthenticated": n, "calls": [{"method", "hadToken", "tokenValid",
//                       "rejection", "tokenIat", "clientId"}]}

#include "errors/error.h"
#include "gateway_standin.h"
#include "standins/admin/admin_http.h"

namespace marlit::standins::gateway {

class AdminServer {
 public:
  explicit AdminServer(GatewayStandin& standin);

  // port 0: any free port.
  errors::Status Start(int port);
  void Stop();
  int port() const { return listener_.port(); }

 private:
  void Routes(httplib::Server& server);

  GatewayStandin& standin_;
  admin::Listener listener_;
};

}  // namespace marlit::standins::gateway
