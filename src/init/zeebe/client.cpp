#include "init/zeebe/client.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "logger/logger.h"
#include "monitor/metrics.h"
#include "proto/gateway.grpc.pb.h"

namespace marlit::init::zeebe {

namespace gw = ::gateway_protocol;

struct Client::Stub {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<gw::Gateway::Stub> gateway;
};

namespace {

constexpr char kClosingText[] = "grpc: the client connection is closing";

// The names operators know from the engine's own tools.
std::string CodeName(grpc::StatusCode code) {
  static constexpr std::array<const char*, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const auto i = static_cast<std::size_t>(code);
  return i < kNames.size() ? kNames[i] : fmt::format("Code({})", i);
}

std::string StatusText(const grpc::Status& status) {
  return fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()),
                     status.error_message());
}

// The deadline of a command: the context's, or the default limit when it has none.
std::chrono::system_clock::time_point CommandDeadline(const util::Context& ctx) {
  const auto left = ctx.Remaining().value_or(kDefaultCommandTimeout);
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

ActivatedJob FromProto(const gw::ActivatedJob& job) {
  return ActivatedJob{
      .key = job.key(),
      .type = job.type(),
      .processInstanceKey = job.processinstancekey(),
      .bpmnProcessId = job.bpmnprocessid(),
      .processDefinitionVersion = job.processdefinitionversion(),
      .processDefinitionKey = job.processdefinitionkey(),
      .elementId = job.elementid(),
      .elementInstanceKey = job.elementinstancekey(),
      .customHeaders = job.customheaders(),
      .worker = job.worker(),
      .retries = job.retries(),
      .deadline = job.deadline(),
      .variables = job.variables(),
  };
}

}  // namespace

Client::Client(std::shared_ptr<grpc::Channel> channel, ClientOptions options)
    : stub_(std::make_unique<Stub>()), options_(options) {
  stub_->gateway = gw::Gateway::NewStub(channel);
  stub_->channel = std::move(channel);
}

Client::~Client() = default;

bool Client::Track(grpc::ClientContext* call) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  calls_.insert(call);
  return true;
}

void Client::Untrack(grpc::ClientContext* call) {
  std::lock_guard lock(mu_);
  calls_.erase(call);
}

errors::Status Client::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return errors::Error(kClosingText, errors::Code::kCanceled);
  closed_ = true;
  for (auto* call : calls_) call->TryCancel();
  return errors::Ok();
}

namespace {

// Runs one unary command under the context's deadline and maps its failure to an error value.
template <class Request, class Response, class Method>
errors::Status Unary(const util::Context& ctx, const Request& request, Method&& method,
                     const std::function<bool(grpc::ClientContext*)>& track,
                     const std::function<void(grpc::ClientContext*)>& untrack) {
  if (auto err = ctx.Err()) return *err;
  grpc::ClientContext call;
  call.set_deadline(CommandDeadline(ctx));
  if (!track(&call)) return errors::Error(kClosingText, errors::Code::kCanceled);
  Response response;
  const grpc::Status status = method(&call, request, &response);
  untrack(&call);
  if (status.ok()) return errors::Ok();
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    if (auto err = ctx.Err()) return *err;
  }
  return errors::Error(StatusText(status));
}

}  // namespace

errors::Status Client::CompleteJob(const util::Context& ctx, std::int64_t job_key,
                                   const std::string& variables_json) {
  gw::CompleteJobRequest request;
  request.set_jobkey(job_key);
  request.set_variables(variables_json);
  auto status = Unary<gw::CompleteJobRequest, gw::CompleteJobResponse>(
      ctx, request,
      [this](grpc::ClientContext* call, const gw::CompleteJobRequest& req,
             gw::CompleteJobResponse* resp) {
        return stub_->gateway->CompleteJob(call, req, resp);
      },
      [this](grpc::ClientContext* call) { return Track(call); },
      [this](grpc::ClientContext* call) { Untrack(call); });
  if (status.ok()) monitor::JobCompleted();
  return status;
}

errors::Status Client::FailJob(const util::Context& ctx, std::int64_t job_key, std::int32_t retries,
                               const std::string& error_message) {
  gw::FailJobRequest request;
  request.set_jobkey(job_key);
  request.set_retries(retries);
  request.set_errormessage(error_message);
  auto status = Unary<gw::FailJobRequest, gw::FailJobResponse>(
      ctx, request,
      [this](grpc::ClientContext* call, const gw::FailJobRequest& req, gw::FailJobResponse* resp) {
        return stub_->gateway->FailJob(call, req, resp);
      },
      [this](grpc::ClientContext* call) { return Track(call); },
      [this](grpc::ClientContext* call) { Untrack(call); });
  if (status.ok()) monitor::JobFailed();
  return status;
}

namespace {

// gRPC's own text when a message is over the receive limit; the status code alone
// (RESOURCE_EXHAUSTED) is also the gateway's back-pressure.
constexpr std::string_view kLocalSizeRefusal = "Received message larger than max";

// Runs `f` when the scope is left, however it is left.
template <class F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

}  // namespace

ActivateOutcome Client::ActivateJobs(
    const ActivateJobsCommand& command, CallCanceller& canceller,
    const std::function<void(std::vector<ActivatedJob>)>& on_jobs) {
  gw::ActivateJobsRequest request;
  request.set_type(command.type);
  request.set_worker(command.worker);
  request.set_timeout(command.timeout.count());
  request.set_maxjobstoactivate(command.max_jobs_to_activate);
  for (const auto& name : command.fetch_variables) request.add_fetchvariable(name);
  request.set_requesttimeout(command.request_timeout.count());

  grpc::ClientContext call;
  // While the gateway is away the call waits for the connection instead of failing at once: a
  // waiting call makes gRPC notice the gateway's return at once, not at its next backup poll.
  call.set_wait_for_ready(true);
  if (command.request_deadline.count() > 0) {
    call.set_deadline(std::chrono::system_clock::now() + command.request_deadline);
  }
  if (!Track(&call)) return {ActivateEnd::kCanceled, kClosingText};
  OnExit untrack([&] { Untrack(&call); });
  if (!canceller.Attach([&call] { call.TryCancel(); })) {
    return {ActivateEnd::kCanceled, "activation canceled"};
  }
  OnExit detach([&] { canceller.Detach(); });

  auto reader = stub_->gateway->ActivateJobs(&call, request);
  gw::ActivateJobsResponse response;
  std::string taking_failed;
  while (reader->Read(&response)) {
    try {
      std::vector<ActivatedJob> jobs;
      jobs.reserve(response.jobs_size());
      for (const auto& job : response.jobs()) jobs.push_back(FromProto(job));
      on_jobs(std::move(jobs));
    } catch (const std::exception& e) {
      taking_failed = e.what();
    } catch (...) {
      taking_failed = "unknown exception";
    }
    if (!taking_failed.empty()) {
      call.TryCancel();
      break;
    }
  }
  const grpc::Status status = reader->Finish();
  if (!taking_failed.empty()) {
    return {ActivateEnd::kFailed, "activated jobs could not be taken: " + taking_failed};
  }

  if (status.ok()) return {};
  switch (status.error_code()) {
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      if (std::string_view(status.error_message()).starts_with(kLocalSizeRefusal)) {
        return {ActivateEnd::kFailed,
                fmt::format("a gateway message is larger than the {} bytes this worker accepts: {}",
                            options_.max_receive_message_size, StatusText(status))};
      }
      return {ActivateEnd::kBackPressure, StatusText(status)};
    case grpc::StatusCode::CANCELLED:
      if (canceller.canceled()) return {ActivateEnd::kCanceled, StatusText(status)};
      {
        std::lock_guard lock(mu_);
        if (closed_) return {ActivateEnd::kCanceled, StatusText(status)};
      }
      break;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      if (stub_->channel->GetState(false) != GRPC_CHANNEL_READY) {
        return {ActivateEnd::kFailed, StatusText(status) + " (no connection to the gateway)"};
      }
      break;
    default:
      break;
  }
  return {ActivateEnd::kFailed, StatusText(status)};
}

errors::Result<std::unique_ptr<JobWorker>> Client::NewJobWorker(JobWorkerOptions options,
                                                                JobHandler handler) {
  auto self = shared_from_this();
  return JobWorker::Open(self, self, std::move(options), std::move(handler));
}

errors::Result<NewZeebeResult> NewZeebe(const config::Zeebe& config, const ClientOptions& options) {
  auto fail = [](const errors::Error& cause) {
    return errors::Error(fmt::format("创建流程引擎客户端错误: {}", cause.Detailed()));
  };
  if (config.GatewayAddress.empty()) return fail(errors::Error("no gateway address"));

  std::shared_ptr<grpc::ChannelCredentials> credentials =
      config.UsePlaintextConnection ? grpc::InsecureChannelCredentials()
                                    : grpc::SslCredentials(grpc::SslCredentialsOptions{});
  if (!credentials) return fail(errors::Error("cannot create TLS credentials"));

  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS,
              static_cast<int>(std::chrono::milliseconds(kKeepAliveTime).count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS,
              static_cast<int>(kInitialReconnectBackoff.count()));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(kMaxReconnectBackoff.count()));
  args.SetMaxReceiveMessageSize(options.max_receive_message_size);
  auto channel = grpc::CreateCustomChannel(config.GatewayAddress, credentials, args);
  if (!channel) return fail(errors::Error("cannot create the gateway channel"));

  auto client = std::make_shared<Client>(std::move(channel), options);
  auto cleanup = [client] {
    if (auto status = client->Close(); !status.ok()) {
      logger::Errorf("zb close error: {}", status.error().message());
    }
  };
  return NewZeebeResult{client, std::move(cleanup)};
}

}  // namespace marlit::init::zeebe
