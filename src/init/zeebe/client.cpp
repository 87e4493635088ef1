#include "init/zeebe/client.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "init/oauth/certificates.h"
#include "init/oauth/token_client.h"
#include "init/zeebe/environment.h"
#include "init/zeebe/grpc_log.h"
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

Client::Client(std::shared_ptr<grpc::Channel> channel, ClientOptions options,
               std::shared_ptr<TokenCache> tokens)
    : stub_(std::make_unique<Stub>()), options_(options), tokens_(std::move(tokens)) {
  stub_->gateway = gw::Gateway::NewStub(channel);
  stub_->channel = std::move(channel);
}

Client::~Client() {
  if (tokens_) tokens_->Close();
}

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
  // Waiting calls fail at once; the token thread is joined (a request in flight is aborted).
  if (tokens_) tokens_->Close();
  return errors::Ok();
}

std::string Client::CredentialsUnavailable() const {
  return tokens_ ? tokens_->Unavailable() : std::string();
}

errors::Status Client::Authorize(const util::Context& ctx, grpc::ClientContext& call,
                                 std::string& token) {
  token.clear();
  if (!tokens_) return errors::Ok();
  auto got = tokens_->Token(ctx);
  if (!got.ok()) return std::move(got).error();
  token = std::move(*got);
  call.AddMetadata("authorization", "Bearer " + token);
  return errors::Ok();
}

template <class Response, class Request, class Method>
errors::Status Client::Unary(const util::Context& ctx, const Request& request, Method method) {
  if (auto err = ctx.Err()) return *err;
  const auto deadline = CommandDeadline(ctx);
  // The token wait ends with the command's deadline, also for a context that has none.
  const util::Context bounded = ctx.WithDeadline(
      util::Context::Clock::now() + std::chrono::duration_cast<util::Context::Clock::duration>(
                                        deadline - std::chrono::system_clock::now()));
  for (int attempt = 0;; ++attempt) {
    grpc::ClientContext call;
    call.set_deadline(deadline);
    std::string token;
    if (auto st = Authorize(bounded, call, token); !st.ok()) return st;
    if (!Track(&call)) return errors::Error(kClosingText, errors::Code::kCanceled);
    Response response;
    const grpc::Status status = method(&call, request, &response);
    Untrack(&call);
    if (status.ok()) return errors::Ok();
    // A token the gateway no longer takes (revoked, its keys rotated, clocks apart): one more try
    // with a new one. A second refusal is an error like any other.
    if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && tokens_ && attempt == 0) {
      tokens_->Invalidate(token);
      continue;
    }
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      if (auto err = ctx.Err()) return *err;
    }
    return errors::Error(StatusText(status));
  }
}

errors::Status Client::CompleteJob(const util::Context& ctx, std::int64_t job_key,
                                   const std::string& variables_json) {
  gw::CompleteJobRequest request;
  request.set_jobkey(job_key);
  request.set_variables(variables_json);
  auto status = Unary<gw::CompleteJobResponse>(
      ctx, request,
      [this](grpc::ClientContext* call, const gw::CompleteJobRequest& req,
             gw::CompleteJobResponse* resp) {
        return stub_->gateway->CompleteJob(call, req, resp);
      });
  if (status.ok()) monitor::JobCompleted();
  return status;
}

errors::Status Client::FailJob(const util::Context& ctx, std::int64_t job_key, std::int32_t retries,
                               const std::string& error_message) {
  gw::FailJobRequest request;
  request.set_jobkey(job_key);
  request.set_retries(retries);
  request.set_errormessage(error_message);
  auto status = Unary<gw::FailJobResponse>(
      ctx, request,
      [this](grpc::ClientContext* call, const gw::FailJobRequest& req, gw::FailJobResponse* resp) {
        return stub_->gateway->FailJob(call, req, resp);
      });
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

  const auto now = std::chrono::system_clock::now();
  const auto deadline = command.request_deadline.count() > 0
                            ? now + command.request_deadline
                            : std::chrono::system_clock::time_point::max();
  grpc::Status status;
  std::string taking_failed;
  for (int attempt = 0;; ++attempt) {
    bool got_jobs = false;
    grpc::ClientContext call;
    // While the gateway is away the call waits for the connection instead of failing at once: a
    // waiting call makes gRPC notice the gateway's return at once, not at its next backup poll.
    call.set_wait_for_ready(true);
    if (command.request_deadline.count() > 0) call.set_deadline(deadline);
    std::string token;
    if (tokens_) {
      // The wait for a token ends with the request's deadline, or when the worker closes.
      const auto limit = command.request_deadline.count() > 0
                             ? std::chrono::duration_cast<util::Context::Clock::duration>(
                                   deadline - std::chrono::system_clock::now())
                             : util::Context::Clock::duration(kDefaultCommandTimeout);
      auto [ctx, cancel] = util::Context::Background().WithTimeout(limit).WithCancel();
      if (!canceller.Attach(cancel)) return {ActivateEnd::kCanceled, "activation canceled"};
      auto st = Authorize(ctx, call, token);
      canceller.Detach();
      if (!st.ok()) {
        if (canceller.canceled() || st.error().Is(errors::Code::kCanceled)) {
          return {ActivateEnd::kCanceled, st.error().message()};
        }
        return {ActivateEnd::kFailed, st.error().message()};
      }
    }
    if (!Track(&call)) return {ActivateEnd::kCanceled, kClosingText};
    OnExit untrack([&] { Untrack(&call); });
    if (!canceller.Attach([&call] { call.TryCancel(); })) {
      return {ActivateEnd::kCanceled, "activation canceled"};
    }
    OnExit detach([&] { canceller.Detach(); });

    auto reader = stub_->gateway->ActivateJobs(&call, request);
    gw::ActivateJobsResponse response;
    while (reader->Read(&response)) {
      got_jobs = true;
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
    status = reader->Finish();
    if (!taking_failed.empty()) {
      return {ActivateEnd::kFailed, "activated jobs could not be taken: " + taking_failed};
    }
    // A refused token: once more with a new one, as for any other command.
    if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && tokens_ && attempt == 0 &&
        !got_jobs) {
      tokens_->Invalidate(token);
      continue;
    }
    break;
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

errors::Result<NewZeebeResult> NewZeebe(const ConnectionSettings& settings,
                                        const ClientOptions& options) {
  auto fail = [](const errors::Error& cause) {
    return errors::Error(fmt::format("创建流程引擎客户端错误: {}", cause.Detailed()));
  };
  if (settings.address.empty()) return fail(errors::Error("no gateway address"));
  RouteGrpcLog();
  for (const auto& warning : settings.warnings) logger::Warnf("zeebe: {}", warning);

  std::string ca_pem;
  if (!settings.ca_file.empty()) {
    auto pem = oauth::ReadCaFile(settings.ca_file);
    if (!pem.ok()) {
      return fail(errors::Error(fmt::format("{} {}", kEnvCaFile, pem.error().message())));
    }
    ca_pem = std::move(*pem);
  }

  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (settings.plaintext) {
    credentials = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = ca_pem;  // empty: the system's roots
    credentials = grpc::SslCredentials(tls);
  }
  if (!credentials) return fail(errors::Error("cannot create TLS credentials"));

  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(settings.keep_alive.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS,
              static_cast<int>(kInitialReconnectBackoff.count()));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(kMaxReconnectBackoff.count()));
  args.SetMaxReceiveMessageSize(options.max_receive_message_size);
  if (!settings.override_authority.empty()) {
    // Both the :authority of the calls and the name the gateway's certificate must carry.
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, settings.override_authority);
    if (!settings.plaintext) args.SetSslTargetNameOverride(settings.override_authority);
  }

  std::shared_ptr<TokenCache> tokens;
  if (settings.oauth) {
    const OAuthSettings& o = *settings.oauth;
    auto token_client = oauth::TokenClient::New({
        .endpoint = o.authorization_server,
        .credentials = {.client_id = o.client_id,
                        .client_secret = o.client_secret,
                        .audience = o.audience,
                        .scope = o.scope},
        .extra_roots_pem = ca_pem,
    });
    if (!token_client.ok()) return fail(token_client.error());
    std::shared_ptr<oauth::TokenClient> fetcher = std::move(*token_client);
    tokens = std::make_shared<TokenCache>(
        [fetcher](const std::atomic<bool>& abort) { return fetcher->Fetch(abort); },
        TokenCache::Options{.origin = o.authorization_server.origin});
  }

  auto channel = grpc::CreateCustomChannel(settings.address, credentials, args);
  if (!channel) return fail(errors::Error("cannot create the gateway channel"));

  auto client = std::make_shared<Client>(std::move(channel), options, std::move(tokens));
  auto cleanup = [client] {
    if (auto status = client->Close(); !status.ok()) {
      logger::Errorf("zb close error: {}", status.error().message());
    }
  };
  return NewZeebeResult{client, std::move(cleanup)};
}

errors::Result<NewZeebeResult> NewZeebe(const config::Zeebe& config, const ClientOptions& options) {
  return NewZeebe(ConnectionSettings{.address = config.GatewayAddress,
                                     .plaintext = config.UsePlaintextConnection},
                  options);
}

}  // namespace marlit::init::zeebe
