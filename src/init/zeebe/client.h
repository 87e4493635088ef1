#pragma once
// The engine client: one gRPC channel to the workflow engine's gateway, shared by the job worker
// and every handler thread, with the commands the worker issues.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "config/config.h"
#include "errors/error.h"
#include "init/zeebe/activator.h"
#include "init/zeebe/job_client.h"
#include "init/zeebe/settings.h"
#include "init/zeebe/token_cache.h"
#include "init/zeebe/worker.h"
#include "init/zeebe/worker_options.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace marlit::init::zeebe {

// The channel's reconnection attempts while the gateway is away: about every second (gRPC adds
// 20 % jitter), so a gateway that comes back is found within about a second.
inline constexpr std::chrono::milliseconds kInitialReconnectBackoff{1000};
inline constexpr std::chrono::milliseconds kMaxReconnectBackoff{1000};
// The largest message accepted from the gateway. The engine's own limit is a setting (4 MiB by
// default); a batch of large jobs comes as one message, so leave ample room above it.
inline constexpr int kMaxReceiveMessageSize = 128 * 1024 * 1024;
// The limit of a command whose context has no deadline.
inline constexpr std::chrono::seconds kDefaultCommandTimeout{20};
// The receive window of the stream of pushed jobs (HTTP/2 stream lookahead): below any job, so a
// job arrives only into a pending read, which is made only while a place is free. Nothing sits
// unread in the connection when the worker is full or stops.
inline constexpr int kStreamWindowBytes = 1;

// Connection settings that the configuration does not carry; tests change them.
struct ClientOptions {
  int max_receive_message_size = kMaxReceiveMessageSize;  // bytes
};

class Client final : public JobCommands,
                     public JobActivator,
                     public std::enable_shared_from_this<Client> {
 public:
  // Use NewZeebe; public for std::make_shared.
  // `stream_channel` carries the streams of pushed jobs; null: `channel` does.
  Client(std::shared_ptr<grpc::Channel> channel, ClientOptions options,
         std::shared_ptr<TokenCache> tokens = nullptr,
         std::shared_ptr<grpc::Channel> stream_channel = nullptr);
  ~Client() override;

  // Each command is sent once more with a new token when the gateway refuses the token. The
  // asynchronous ones take the token on the sending thread (waiting only when none is held) and
  // the new one on a gRPC thread; either wait ends with the command's deadline.
  errors::Status CompleteJob(const util::Context& ctx, std::int64_t job_key,
                             const std::string& variables_json) override;
  errors::Status FailJob(const util::Context& ctx, std::int64_t job_key, std::int32_t retries,
                         const std::string& error_message) override;
  void CompleteJobAsync(std::int64_t job_key, std::string variables_json,
                        std::chrono::milliseconds timeout, Done done) override;
  void FailJobAsync(std::int64_t job_key, std::int32_t retries, std::string error_message,
                    std::chrono::milliseconds timeout, Done done) override;
  ActivateOutcome ActivateJobs(
      const ActivateJobsCommand& command, CallCanceller& canceller,
      const std::function<void(std::vector<ActivatedJob>)>& on_jobs) override;
  // The wait for a token ends with `ctx`. Close ends the stream.
  std::shared_ptr<JobStream> StreamJobs(const util::Context& ctx, const StreamJobsCommand& command,
                                        StreamObserver& observer) override;

  // Opens a job worker on this client; the worker keeps the client alive.
  errors::Result<std::unique_ptr<JobWorker>> NewJobWorker(JobWorkerOptions options,
                                                          JobHandler handler);

  // Aborts the calls in flight, refuses new ones and waits until every asynchronous command has
  // ended and its Done has returned. A second close fails. Not from a Done.
  errors::Status Close();

  // Empty while calls can be authorised (or need no token); else why not, for readiness.
  std::string CredentialsUnavailable() const;

 private:
  struct Stub;
  template <class Request, class Response>
  class Command;
  class Stream;

  // Registers a call so Close can abort it; false once closed.
  bool Track(grpc::ClientContext* call);
  void Untrack(grpc::ClientContext* call);
  // Counts an asynchronous command in (false once closed) and out.
  bool BeginCommand();
  void EndCommand();
  // Cancels every call, refuses new ones and waits for the asynchronous commands; false when it
  // had already happened.
  bool Shut();
  // Puts the current token on `call`; `token` receives it (empty when no credentials are used).
  errors::Status Authorize(const util::Context& ctx, grpc::ClientContext& call, std::string& token);

  std::unique_ptr<Stub> stub_;
  const ClientOptions options_;
  const std::shared_ptr<TokenCache> tokens_;  // null: calls carry no token
  std::mutex mu_;
  std::condition_variable commands_ended_;
  bool closed_ = false;
  std::set<grpc::ClientContext*> calls_;
  int commands_ = 0;  // asynchronous commands whose Done has not returned
};

struct NewZeebeResult {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;  // closes the client; a failure is logged
};

// Creates the client without contacting the gateway (or the authorization server): an unreachable
// one shows up later as failed calls. Plaintext, or TLS 1.2+ checked against the CA file when one
// is given, else the system's root certificates (gRPC reads another roots file from
// GRPC_DEFAULT_SSL_ROOTS_FILE_PATH). With OAuth settings every call carries a bearer token; the
// token endpoint is checked against the system's roots and the CA file. Logs the settings'
// warnings. Fails on a CA file that cannot be read or holds no certificate.
errors::Result<NewZeebeResult> NewZeebe(const ConnectionSettings& settings,
                                        const ClientOptions& options = {});
// The configuration's two settings alone.
errors::Result<NewZeebeResult> NewZeebe(const config::Zeebe& config,
                                        const ClientOptions& options = {});

}  // namespace marlit::init::zeebe
