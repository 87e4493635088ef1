#pragma once
// One ActivateJobs call through the bare generated stub, read to its end, so the stand-in's tests
// do not depend on the engine client.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "proto/gateway.grpc.pb.h"

namespace marlit::standins::gateway::testing {

struct ActivateParams {
  std::string type{};
  std::string worker = "test";
  std::int32_t max_jobs = 100;
  std::int64_t timeout_ms = 60000;        // how long the jobs stay activated
  std::int64_t request_timeout_ms = -1;   // the long poll; -1 answers at once
  std::vector<std::string> tenant_ids{};  // empty: the default tenant
  std::string authorization{};            // sent as the "authorization" header when not empty
  std::chrono::seconds deadline{20};
};

struct Activated {
  grpc::Status status;
  std::vector<::gateway_protocol::ActivatedJob> jobs;
};

inline Activated Activate(::gateway_protocol::Gateway::Stub& stub, const ActivateParams& p) {
  ::gateway_protocol::ActivateJobsRequest request;
  request.set_type(p.type);
  request.set_worker(p.worker);
  request.set_timeout(p.timeout_ms);
  request.set_maxjobstoactivate(p.max_jobs);
  request.set_requesttimeout(p.request_timeout_ms);
  for (const auto& t : p.tenant_ids) request.add_tenantids(t);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + p.deadline);
  if (!p.authorization.empty()) context.AddMetadata("authorization", p.authorization);
  auto reader = stub.ActivateJobs(&context, request);
  Activated out;
  ::gateway_protocol::ActivateJobsResponse response;
  while (reader->Read(&response)) {
    out.jobs.insert(out.jobs.end(), response.jobs().begin(), response.jobs().end());
  }
  out.status = reader->Finish();
  return out;
}

}  // namespace marlit::standins::gateway::testing
