#include "init/zeebe/client.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <array>
#include <future>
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
  // Streams of pushed jobs have a connection of their own, with a small receive window.
  std::shared_ptr<grpc::Channel> stream_channel;
  std::unique_ptr<gw::Gateway::Stub> stream_gateway;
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

// Takes the texts out of the message, which is read anew for every batch: headers and variables
// can be large and are not copied.
ActivatedJob FromProto(gw::ActivatedJob& job) {
  return ActivatedJob{
      .key = job.key(),
      .type = std::move(*job.mutable_type()),
      .processInstanceKey = job.processinstancekey(),
      .bpmnProcessId = std::move(*job.mutable_bpmnprocessid()),
      .processDefinitionVersion = job.processdefinitionversion(),
      .processDefinitionKey = job.processdefinitionkey(),
      .elementId = std::move(*job.mutable_elementid()),
      .elementInstanceKey = job.elementinstancekey(),
      .customHeaders = std::move(*job.mutable_customheaders()),
      .worker = std::move(*job.mutable_worker()),
      .retries = job.retries(),
      .deadline = job.deadline(),
      .variables = std::move(*job.mutable_variables()),
      .tenantId = std::move(*job.mutable_tenantid()),
  };
}

}  // namespace

Client::Client(std::shared_ptr<grpc::Channel> channel, ClientOptions options,
               std::shared_ptr<TokenCache> tokens, std::shared_ptr<grpc::Channel> stream_channel)
    : stub_(std::make_unique<Stub>()), options_(options), tokens_(std::move(tokens)) {
  if (!stream_channel) stream_channel = channel;
  stub_->gateway = gw::Gateway::NewStub(channel);
  stub_->channel = std::move(channel);
  stub_->stream_gateway = gw::Gateway::NewStub(stream_channel);
  stub_->stream_channel = std::move(stream_channel);
}

Client::~Client() { Shut(); }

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

bool Client::BeginCommand() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++commands_;
  return true;
}

void Client::EndCommand() {
  std::lock_guard lock(mu_);
  // Notified under the lock: once the closing thread sees zero it may destroy the client.
  if (--commands_ == 0) commands_ended_.notify_all();
}

bool Client::Shut() {
  std::unique_lock lock(mu_);
  const bool first = !closed_;
  closed_ = true;
  for (auto* call : calls_) call->TryCancel();
  // Waiting calls fail at once; the token thread is joined (a request in flight is aborted).
  if (tokens_) tokens_->Close();
  // Every command has a deadline and a cancelled one ends at once, so this wait is short.
  commands_ended_.wait(lock, [&] { return commands_ == 0; });
  return first;
}

errors::Status Client::Close() {
  if (!Shut()) return errors::Error(kClosingText, errors::Code::kCanceled);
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

// One command sent with gRPC's callback API. It owns itself: it ends by calling its Done once and
// deleting itself, in OnDone or before the call starts, and the client waits for that on close.
template <class Request, class Response>
class Client::Command final : public grpc::ClientUnaryReactor {
 public:
  using Start = void (*)(gw::Gateway::Stub::async_interface*, grpc::ClientContext*, const Request*,
                         Response*, grpc::ClientUnaryReactor*);

  // `ctx` bounds the whole command, token waits included; without a deadline it gets the default
  // limit. `counted` is called when the gateway accepted the command.
  static void Send(Client& client, const util::Context& ctx, Request request, Start start,
                   void (*counted)(), Done done) {
    if (auto err = ctx.Err()) return done(*err);
    if (!client.BeginCommand()) return done(errors::Error(kClosingText, errors::Code::kCanceled));
    const auto deadline = CommandDeadline(ctx);
    // The token wait ends with the command's deadline, also for a context that has none.
    util::Context bounded = ctx.WithDeadline(
        util::Context::Clock::now() + std::chrono::duration_cast<util::Context::Clock::duration>(
                                          deadline - std::chrono::system_clock::now()));
    (new Command(client, std::move(bounded), deadline, std::move(request), start, counted,
                 std::move(done), 0))
        ->Attempt();
  }

 private:
  Command(Client& client, util::Context ctx, std::chrono::system_clock::time_point deadline,
          Request request, Start start, void (*counted)(), Done done, int attempt)
      : client_(client),
        ctx_(std::move(ctx)),
        deadline_(deadline),
        request_(std::move(request)),
        start_(start),
        counted_(counted),
        done_(std::move(done)),
        attempt_(attempt) {}

  void Attempt() {
    call_.set_deadline(deadline_);
    if (auto st = client_.Authorize(ctx_, call_, token_); !st.ok()) return Finish(std::move(st));
    if (!client_.Track(&call_)) {
      return Finish(errors::Error(kClosingText, errors::Code::kCanceled));
    }
    start_(client_.stub_->gateway->async(), &call_, &request_, &response_, this);
    StartCall();
  }

  void OnDone(const grpc::Status& status) override {
    client_.Untrack(&call_);
    // A token the gateway no longer takes (revoked, its keys rotated, clocks apart): one more try
    // with a new one, in a call of its own. A second refusal is an error like any other.
    if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && client_.tokens_ &&
        attempt_ == 0) {
      client_.tokens_->Invalidate(token_);
      auto* again = new Command(client_, ctx_, deadline_, std::move(request_), start_, counted_,
                                std::move(done_), attempt_ + 1);
      delete this;
      again->Attempt();
      return;
    }
    if (status.ok()) {
      counted_();
      return Finish(errors::Ok());
    }
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      if (auto err = ctx_.Err()) return Finish(*err);
    }
    Finish(errors::Error(StatusText(status)));
  }

  void Finish(errors::Status status) {
    Client& client = client_;
    Done done = std::move(done_);
    delete this;
    done(std::move(status));
    done = nullptr;  // its captures go before the client may
    client.EndCommand();
  }

  Client& client_;
  const util::Context ctx_;
  const std::chrono::system_clock::time_point deadline_;
  Request request_;
  Response response_;
  grpc::ClientContext call_;
  const Start start_;
  void (*const counted_)();
  Done done_;
  const int attempt_;
  std::string token_;
};

namespace {

// Waits for a command's Done. The command ends by its deadline; the margin only guards the wait.
template <class Send>
errors::Status Await(const util::Context& ctx, Send send) {
  auto outcome = std::make_shared<std::promise<errors::Status>>();
  auto answer = outcome->get_future();
  send([outcome](errors::Status st) { outcome->set_value(std::move(st)); });
  const auto limit = ctx.Remaining().value_or(kDefaultCommandTimeout) + kDefaultCommandTimeout;
  if (answer.wait_for(limit) != std::future_status::ready) {
    return errors::Error("the command's answer did not come", errors::Code::kDeadlineExceeded);
  }
  return answer.get();
}

void CountCompleted() { monitor::JobCompleted(); }
void CountFailed() { monitor::JobFailed(); }

gw::CompleteJobRequest CompleteRequest(std::int64_t job_key, std::string variables_json) {
  gw::CompleteJobRequest request;
  request.set_jobkey(job_key);
  request.set_variables(std::move(variables_json));
  return request;
}

gw::FailJobRequest FailRequest(std::int64_t job_key, std::int32_t retries,
                               std::string error_message) {
  gw::FailJobRequest request;
  request.set_jobkey(job_key);
  request.set_retries(retries);
  request.set_errormessage(std::move(error_message));
  return request;
}

constexpr auto kStartComplete = [](gw::Gateway::Stub::async_interface* stub,
                                   grpc::ClientContext* call, const gw::CompleteJobRequest* req,
                                   gw::CompleteJobResponse* resp, grpc::ClientUnaryReactor* r) {
  stub->CompleteJob(call, req, resp, r);
};
constexpr auto kStartFail = [](gw::Gateway::Stub::async_interface* stub, grpc::ClientContext* call,
                               const gw::FailJobRequest* req, gw::FailJobResponse* resp,
                               grpc::ClientUnaryReactor* r) { stub->FailJob(call, req, resp, r); };

}  // namespace

errors::Status Client::CompleteJob(const util::Context& ctx, std::int64_t job_key,
                                   const std::string& variables_json) {
  return Await(ctx, [&](Done done) {
    Command<gw::CompleteJobRequest, gw::CompleteJobResponse>::Send(
        *this, ctx, CompleteRequest(job_key, variables_json), kStartComplete, CountCompleted,
        std::move(done));
  });
}

errors::Status Client::FailJob(const util::Context& ctx, std::int64_t job_key, std::int32_t retries,
                               const std::string& error_message) {
  return Await(ctx, [&](Done done) {
    Command<gw::FailJobRequest, gw::FailJobResponse>::Send(
        *this, ctx, FailRequest(job_key, retries, error_message), kStartFail, CountFailed,
        std::move(done));
  });
}

void Client::CompleteJobAsync(std::int64_t job_key, std::string variables_json,
                              std::chrono::milliseconds timeout, Done done) {
  Command<gw::CompleteJobRequest, gw::CompleteJobResponse>::Send(
      *this, util::Context::Background().WithTimeout(timeout),
      CompleteRequest(job_key, std::move(variables_json)), kStartComplete, CountCompleted,
      std::move(done));
}

void Client::FailJobAsync(std::int64_t job_key, std::int32_t retries, std::string error_message,
                          std::chrono::milliseconds timeout, Done done) {
  Command<gw::FailJobRequest, gw::FailJobResponse>::Send(
      *this, util::Context::Background().WithTimeout(timeout),
      FailRequest(job_key, retries, std::move(error_message)), kStartFail, CountFailed,
      std::move(done));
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
  for (const auto& tenant : command.tenant_ids) request.add_tenantids(tenant);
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
      if (!canceller.Attach(cancel, cancel)) {
        return {ActivateEnd::kCanceled, "activation canceled"};
      }
      auto st = Authorize(ctx, call, token);
      canceller.Detach();
      if (!st.ok()) {
        if (canceller.refused() || st.error().Is(errors::Code::kCanceled)) {
          return {ActivateEnd::kCanceled, st.error().message()};
        }
        return {ActivateEnd::kFailed, st.error().message()};
      }
    }
    if (!Track(&call)) return {ActivateEnd::kCanceled, kClosingText};
    OnExit untrack([&] { Untrack(&call); });
    // A closing worker lets a request on a connection end: the gateway may be writing jobs into it.
    // One still waiting for the connection has reached no gateway and is given up.
    const auto cut = [&call] { call.TryCancel(); };
    const auto cut_unsent = [this, &call] {
      if (stub_->channel->GetState(false) != GRPC_CHANNEL_READY) call.TryCancel();
    };
    if (!canceller.Attach(cut, cut_unsent)) {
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
        for (auto& job : *response.mutable_jobs()) jobs.push_back(FromProto(job));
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
      if (canceller.refused()) return {ActivateEnd::kCanceled, StatusText(status)};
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

// One StreamActivatedJobs call. It owns itself from the start of the call to the end of OnDone,
// so gRPC can finish it whatever its owner does. A job is read only when asked for: a hold keeps
// the call open between reads, given up once no further read will come.
class Client::Stream final : public grpc::ClientReadReactor<gw::ActivatedJob>, public JobStream {
 public:
  Stream(Client& client, StreamObserver& observer) : client_(client), observer_(observer) {}

  grpc::ClientContext& call() { return call_; }
  gw::StreamActivatedJobsRequest& request() { return request_; }
  std::string& token() { return token_; }

  void Start(std::shared_ptr<Stream> self) {
    self_ = std::move(self);
    client_.stub_->stream_gateway->async()->StreamActivatedJobs(&call_, &request_, this);
    AddHold();
    StartCall();
  }

  void Read() override {
    {
      std::lock_guard lock(mu_);
      if (released_ || reading_) return;
      reading_ = true;
    }
    StartRead(&incoming_);
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    call_.TryCancel();
    Release();
  }

  void OnReadInitialMetadataDone(bool ok) override {
    if (ok) {
      observer_.OnStreamOpen();
    } else {
      Release();
    }
  }

  void OnReadDone(bool ok) override {
    {
      std::lock_guard lock(mu_);
      reading_ = false;
    }
    if (!ok) {
      Release();
      return;
    }
    observer_.OnStreamJob(FromProto(incoming_));
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
    }
    // A read that was under way when the stream was closed brought a job; no other read follows.
    if (closed) Release();
  }

  void OnDone(const grpc::Status& status) override {
    client_.Untrack(&call_);
    // The next stream asks for a new token.
    if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && client_.tokens_) {
      client_.tokens_->Invalidate(token_);
    }
    observer_.OnStreamDone(Outcome(status));
    Client& client = client_;
    self_.reset();        // may delete this object
    client.EndCommand();  // last: a closing client may go away once it is counted out
  }

 private:
  static ActivateOutcome Outcome(const grpc::Status& status) {
    switch (status.error_code()) {
      case grpc::StatusCode::OK:
        return {};
      case grpc::StatusCode::CANCELLED:
        return {ActivateEnd::kCanceled, StatusText(status)};
      case grpc::StatusCode::UNIMPLEMENTED:
        return {ActivateEnd::kNotOffered, StatusText(status)};
      case grpc::StatusCode::RESOURCE_EXHAUSTED:
        return {ActivateEnd::kBackPressure, StatusText(status)};
      default:
        return {ActivateEnd::kFailed, StatusText(status)};
    }
  }

  // Lets OnDone come once no read is pending; only the first time counts.
  void Release() {
    {
      std::lock_guard lock(mu_);
      if (released_ || reading_) return;
      released_ = true;
    }
    RemoveHold();
  }

  Client& client_;
  StreamObserver& observer_;
  std::string token_;
  std::shared_ptr<Stream> self_;
  grpc::ClientContext call_;
  gw::StreamActivatedJobsRequest request_;
  gw::ActivatedJob incoming_;
  std::mutex mu_;
  bool reading_ = false;
  bool released_ = false;
  bool closed_ = false;
};

namespace {

// A stream that ended before it began; its OnStreamDone has been called.
class EndedStream final : public JobStream {
 public:
  void Read() override {}
  void Close() override {}
};

}  // namespace

std::shared_ptr<JobStream> Client::StreamJobs(const util::Context& ctx,
                                              const StreamJobsCommand& command,
                                              StreamObserver& observer) {
  auto ended = [&](ActivateEnd end, std::string error) -> std::shared_ptr<JobStream> {
    observer.OnStreamDone({end, std::move(error)});
    return std::make_shared<EndedStream>();
  };
  if (!BeginCommand()) return ended(ActivateEnd::kCanceled, kClosingText);
  auto stream = std::make_shared<Stream>(*this, observer);
  gw::StreamActivatedJobsRequest& request = stream->request();
  request.set_type(command.type);
  request.set_worker(command.worker);
  request.set_timeout(command.timeout.count());
  for (const auto& name : command.fetch_variables) request.add_fetchvariable(name);
  for (const auto& tenant : command.tenant_ids) request.add_tenantids(tenant);
  if (auto st = Authorize(ctx, stream->call(), stream->token()); !st.ok()) {
    EndCommand();
    const bool canceled = st.error().Is(errors::Code::kCanceled);
    return ended(canceled ? ActivateEnd::kCanceled : ActivateEnd::kFailed, st.error().message());
  }
  if (!Track(&stream->call())) {
    EndCommand();
    return ended(ActivateEnd::kCanceled, kClosingText);
  }
  stream->Start(stream);
  return stream;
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
  // A window below any job, without bandwidth probing: a worker with no free place holds back no
  // pushed job, and the gateway gives them to another worker or to polling. Its own connection
  // keeps that window off the polls and commands.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindowBytes);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stream_channel = grpc::CreateCustomChannel(settings.address, credentials, args);
  if (!stream_channel) return fail(errors::Error("cannot create the gateway channel"));

  auto client = std::make_shared<Client>(std::move(channel), options, std::move(tokens),
                                         std::move(stream_channel));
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
