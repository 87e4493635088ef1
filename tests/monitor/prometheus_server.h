#pragma once
// A real Prometheus server (Debian's `prometheus`) as a child process, scraping given targets
// every second, on a free 127.0.0.1 port of its own choosing, with its data in a temporary folder.
// Killed and reaped when its owner is destroyed, and by the kernel should the test die first.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "errors/error.h"
#include "support/temp_dir.h"

namespace marlit::monitor::testing {

class PrometheusServer {
 public:
  // `targets` are "host:port" of /metrics endpoints, scraped under the job name "marlit".
  static errors::Result<std::unique_ptr<PrometheusServer>> Start(
      const std::vector<std::string>& targets,
      std::chrono::milliseconds ready_timeout = std::chrono::seconds(60));
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  int port() const { return port_; }
  // GET of an API path ("/api/v1/query?query=up"); the decoded answer.
  errors::Result<nlohmann::json> Api(const std::string& path_and_query) const;
  std::string LogTail() const;

 private:
  PrometheusServer() = default;

  support::TempDir scratch_{"marlit-prometheus"};
  std::string dir_;  // the scratch directory's path
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace marlit::monitor::testing
