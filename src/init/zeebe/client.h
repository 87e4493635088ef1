#pragma once
// The engine client: one gRPC channel to the workflow engine's gateway, shared by the job worker
// and every handler thread, with the commands the worker issues.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "config/config.h"
#include "errors/error.h"
#include "init/zeebe/activator.h"
#include "init/zeebe/job_client.h"
#include "init/zeebe/worker.h"
#include "init/zeebe/worker_options.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace marlit::init::zeebe {

// A keep-alive ping this often while calls are open.
inline constexpr std::chrono::seconds kKeepAliveTime{45};
// The channel's reconnection attempts while the gateway is away: about every second (gRPC adds
// 20 % jitter), so a gateway that comes back is found within about a second.
inline constexpr std::chrono::milliseconds kInitialReconnectBackoff{1000};
inline constexpr std::chrono::milliseconds kMaxReconnectBackoff{1000};
// The largest message accepted from the gateway. The engine's own limit is a setting (4 MiB by
// default); a batch of large jobs comes as one message, so leave ample room above it.
inline constexpr int kMaxReceiveMessageSize = 128 * 1024 * 1024;
// The limit of a command whose context has no deadline.
inline constexpr std::chrono::seconds kDefaultCommandTimeout{20};

// Connection settings that the configuration does not carry; tests change them.
struct ClientOptions {
  int max_receive_message_size = kMaxReceiveMessageSize;  // bytes
};

class Client final : public JobClient,
                     public JobActivator,
                     public std::enable_shared_from_this<Client> {
 public:
  // Use NewZeebe; public for std::make_shared.
  Client(std::shared_ptr<grpc::Channel> channel, ClientOptions options);
  ~Client() override;

  errors::Status CompleteJob(const util::Context& ctx, std::int64_t job_key,
                             const std::string& variables_json) override;
  errors::Status FailJob(const util::Context& ctx, std::int64_t job_key, std::int32_t retries,
                         const std::string& error_message) override;
  ActivateOutcome ActivateJobs(
      const ActivateJobsCommand& command, CallCanceller& canceller,
      const std::function<void(std::vector<ActivatedJob>)>& on_jobs) override;

  // Opens a job worker on this client; the worker keeps the client alive.
  errors::Result<std::unique_ptr<JobWorker>> NewJobWorker(JobWorkerOptions options,
                                                          JobHandler handler);

  // Aborts the calls in flight and refuses new ones. A second close fails.
  errors::Status Close();

 private:
  struct Stub;
  // Registers a call so Close can abort it; false once closed.
  bool Track(grpc::ClientContext* call);
  void Untrack(grpc::ClientContext* call);

  std::unique_ptr<Stub> stub_;
  const ClientOptions options_;
  std::mutex mu_;
  bool closed_ = false;
  std::set<grpc::ClientContext*> calls_;
};

struct NewZeebeResult {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;  // closes the client; a failure is logged
};

// Creates the client without contacting the gateway: an unreachable gateway shows up later as
// failed calls. Plaintext, or TLS 1.2+ checked against the system's root certificates (gRPC reads
// another roots file from GRPC_DEFAULT_SSL_ROOTS_FILE_PATH).
errors::Result<NewZeebeResult> NewZeebe(const config::Zeebe& config,
                                        const ClientOptions& options = {});

}  // namespace marlit::init::zeebe
