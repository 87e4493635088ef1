#pragma once
// The engine's activated job as handlers see it, free of the generated protocol types.

#include <cstdint>
#include <string>

namespace marlit::init::zeebe {

struct ActivatedJob {
  std::int64_t key = 0;
  std::string type;
  std::int64_t processInstanceKey = 0;
  std::string bpmnProcessId;
  std::int32_t processDefinitionVersion = 0;
  std::int64_t processDefinitionKey = 0;
  std::string elementId;
  std::int64_t elementInstanceKey = 0;
  std::string customHeaders;  // JSON object of texts
  std::string worker;
  std::int32_t retries = 0;
  std::int64_t deadline = 0;  // ms since the epoch
  std::string variables;      // JSON object
  std::string tenantId;
};

}  // namespace marlit::init::zeebe
