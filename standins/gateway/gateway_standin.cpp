#include "gateway_standin.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "proto/gateway.grpc.pb.h"
#include "util/file/file.h"

namespace marlit::standins::gateway {

namespace gw = ::gateway_protocol;
using Clock = std::chrono::steady_clock;

namespace {
// Keys like the engine's: above 2^51, so every step must carry them as 64-bit integers.
constexpr std::int64_t kFirstKey = 2251799813685249;
// How often a long poll looks at client cancellation.
constexpr auto kCancelCheck = std::chrono::milliseconds(50);
constexpr auto kShutdownGrace = std::chrono::seconds(1);
constexpr std::size_t kCallRecordCap = 10'000;
constexpr std::string_view kBearer = "Bearer ";
// A certificate chain or a key is a few KiB; a larger file is not one.
constexpr std::size_t kMaxPemBytes = 1 << 20;

std::int64_t EpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsJsonObjectOrEmpty(const std::string& text) {
  if (text.empty()) return true;
  try {
    return nlohmann::json::parse(text).is_object();
  } catch (const std::exception&) {
    return false;
  }
}

// An open stream as the push side sees it. Its reactor is only ever driven by the pusher thread
// (writes, the end), so no two threads start operations on it; it lives until its OnDone, which
// comes only after the pusher called Finish.
struct StreamState {
  std::int64_t id = 0;
  std::string type;
  std::string worker;
  std::int64_t timeout = 0;
  std::set<std::string> tenants;
  grpc::ServerWriteReactor<gw::ActivatedJob>* reactor = nullptr;
  bool stalled = false;
  bool ending = false;  // Finish queued: takes no more jobs
  grpc::Status end_status;
  // The job whose write is pending, by its activation count (a job that timed out and was
  // activated again meanwhile is not given back by this stream).
  std::optional<std::int64_t> pending_key;
  int pending_activation = 0;
  gw::ActivatedJob message;  // of the pending write; untouched while one is pending
};

bool TenantMatches(const std::set<std::string>& tenants, const std::string& tenant) {
  return tenants.empty() ? tenant == kDefaultTenant : tenants.count(tenant) > 0;
}

void FillJob(gw::ActivatedJob* out, const JobRecord& job) {
  out->set_key(job.key);
  out->set_type(job.spec.type);
  out->set_processinstancekey(job.key + 1000000);
  out->set_bpmnprocessid(job.spec.bpmnProcessId);
  out->set_processdefinitionversion(1);
  out->set_processdefinitionkey(job.key + 2000000);
  out->set_elementid(job.spec.elementId);
  out->set_elementinstancekey(job.key + 3000000);
  out->set_customheaders(job.spec.customHeaders);
  out->set_worker(job.worker);
  out->set_retries(job.retries);
  out->set_deadline(job.deadline);
  out->set_variables(job.spec.variables);
  out->set_tenantid(job.spec.tenantId);
}
}  // namespace

class GatewayStandin::Store {
 public:
  std::mutex mu;
  std::condition_variable cv;         // any change, for WaitUntil
  std::condition_variable poll_cv;    // a job became activatable, or the stand-in stops
  std::condition_variable pusher_cv;  // work for the pusher, or a new job timeout
  std::map<std::int64_t, JobRecord> jobs;
  std::map<std::int64_t, Clock::time_point> expiry;  // of activated jobs
  // Keys of the activatable jobs by type, oldest first: activation looks only at these, so a
  // long run's ended jobs cost it nothing.
  std::map<std::string, std::set<std::int64_t>, std::less<>> activatable;
  std::vector<ActivateRequestRecord> requests;
  std::int64_t next_key = kFirstKey;
  bool stopping = false;
  int refusals_left = 0;
  grpc::Status refusal;
  // Credentials: the checks, the fault switches and what every call carried.
  std::unique_ptr<TokenVerifier> verifier;  // null: not secured
  int rejections_left = 0;
  std::string rejection_method;
  std::int64_t issued_from = 0;  // seconds since the epoch
  std::deque<CallRecord> calls;
  int unauthenticated = 0;
  // Push side.
  std::vector<StreamRecord> stream_records;                      // by id - 1
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;  // registered, until OnDone
  std::int64_t last_turn = 0;  // id of the stream that took the last push
  PushCounters counters;
  int stall_next = 0;
  bool streams_unimplemented = false;
  // Work for the pusher thread, which runs it outside this lock.
  std::vector<std::shared_ptr<StreamState>> to_open;
  std::vector<std::shared_ptr<StreamState>> to_write;
  std::vector<std::shared_ptr<StreamState>> to_end;
  bool pusher_stop = false;

  // OK, or the UNAUTHENTICATED answer the call gets: the first thing every method of the service
  // does (a method added later too). Checks run outside the lock: a key fetch may take a while.
  grpc::Status Authenticate(grpc::ServerContextBase* context, const char* method) {
    CallRecord record{.method = method};
    std::optional<std::string_view> bearer;
    const auto& metadata = context->client_metadata();
    if (auto it = metadata.find("authorization"); it != metadata.end()) {
      const std::string_view value(it->second.data(), it->second.size());
      // The scheme's name is case-insensitive.
      if (value.size() > kBearer.size() &&
          std::equal(kBearer.begin(), kBearer.end(), value.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        bearer = value.substr(kBearer.size());
        record.had_token = true;
      }
    }
    grpc::Status status = grpc::Status::OK;
    if (verifier) {
      if (!metadata.count("authorization")) {
        status = {grpc::StatusCode::UNAUTHENTICATED,
                  "Expected bearer token at header with key [authorization], but found nothing"};
        record.rejection = "no authorization header";
      } else if (!bearer) {
        status = {grpc::StatusCode::UNAUTHENTICATED,
                  "Expected bearer token at header with key [authorization], but found another "
                  "kind of credentials"};
        record.rejection = "not a bearer token";
      } else if (auto claims = verifier->Verify(*bearer); !claims.ok()) {
        record.rejection = claims.error().message();
      } else {
        record.token_valid = true;
        record.token_iat = claims->iat;
        record.client_id = claims->client_id;
      }
    }
    std::lock_guard lock(mu);
    if (record.token_valid && record.token_iat < issued_from) {
      record.token_valid = false;
      record.rejection = "the token was issued before the stand-in accepts tokens";
    }
    if (rejections_left > 0 && (rejection_method.empty() || rejection_method == method)) {
      --rejections_left;
      record.rejection = "rejected by the stand-in's fault switch";
    }
    if (!record.rejection.empty() && status.ok()) {
      status = {grpc::StatusCode::UNAUTHENTICATED,
                fmt::format("Expected a valid token, but it was rejected: {}", record.rejection)};
    }
    if (!status.ok()) ++unauthenticated;
    calls.push_back(std::move(record));
    if (calls.size() > kCallRecordCap) calls.pop_front();
    // No wake-up: waiting long polls would rescan the jobs for nothing, and WaitUntil looks again
    // every 50 ms anyway.
    return status;
  }

  // Every change of a job's state goes through here, to keep `activatable` in step.
  void SetStateLocked(JobRecord& job, JobState state) {
    if (job.state == state) return;
    if (job.state == JobState::kActivatable) {
      auto it = activatable.find(job.spec.type);
      it->second.erase(job.key);
      if (it->second.empty()) activatable.erase(it);
    }
    job.state = state;
    if (state == JobState::kActivatable) activatable[job.spec.type].insert(job.key);
  }

  // Activated jobs whose timeout has passed are offered again, and pushed.
  void ExpireLocked(Clock::time_point now) {
    std::vector<std::int64_t> expired;
    for (auto it = expiry.begin(); it != expiry.end();) {
      if (it->second <= now) {
        SetStateLocked(jobs[it->first], JobState::kActivatable);
        expired.push_back(it->first);
        it = expiry.erase(it);
      } else {
        ++it;
      }
    }
    for (auto key : expired) PushLocked(jobs[key], now);
  }

  void ActivateLocked(JobRecord& job, const std::string& worker, std::int64_t timeout,
                      Activation how, Clock::time_point now) {
    SetStateLocked(job, JobState::kActivated);
    job.worker = worker;
    job.deadline = EpochMs() + timeout;
    ++job.activations;
    job.activatedBy = how;
    job.yielded = false;
    expiry[job.key] = now + std::chrono::milliseconds(std::max<std::int64_t>(0, timeout));
    pusher_cv.notify_one();
  }

  // A job that has just become activatable goes to the next stream of its type and tenant that
  // can take it. Streams that stalled are not seen, as when the engine lost track of them: with
  // only those open the job simply waits for an activation request.
  void PushLocked(JobRecord& job, Clock::time_point now) {
    if (job.state != JobState::kActivatable) return;
    std::shared_ptr<StreamState> chosen;
    bool any = false;
    // In turn, starting after the stream that took the last push.
    auto consider = [&](const std::shared_ptr<StreamState>& stream) {
      if (chosen || stream->stalled || stream->ending || stream->type != job.spec.type ||
          !TenantMatches(stream->tenants, job.spec.tenantId)) {
        return;
      }
      any = true;
      if (!stream->pending_key) chosen = stream;
    };
    for (auto it = streams.upper_bound(last_turn); it != streams.end(); ++it) consider(it->second);
    for (auto it = streams.begin(); it != streams.end() && it->first <= last_turn; ++it) {
      consider(it->second);
    }
    if (!chosen) {
      if (any) {
        job.yielded = true;
        ++counters.yielded;
        cv.notify_all();
      }
      poll_cv.notify_all();
      return;
    }
    ActivateLocked(job, chosen->worker, chosen->timeout, Activation::kPushed, now);
    job.stream = chosen->id;
    ++job.pushes;
    chosen->pending_key = job.key;
    chosen->pending_activation = job.activations;
    chosen->message.Clear();
    FillJob(&chosen->message, job);
    ++stream_records[chosen->id - 1].jobsPushed;
    ++counters.pushed;
    last_turn = chosen->id;
    to_write.push_back(chosen);
    pusher_cv.notify_one();
    cv.notify_all();
  }

  // The stream's pending job goes back to the engine: activatable, for activation requests only.
  void GiveBackLocked(StreamState& stream) {
    if (!stream.pending_key) return;
    const auto key = *stream.pending_key;
    stream.pending_key.reset();
    auto it = jobs.find(key);
    if (it == jobs.end()) return;
    JobRecord& job = it->second;
    if (job.state != JobState::kActivated || job.activations != stream.pending_activation) return;
    SetStateLocked(job, JobState::kActivatable);
    job.yielded = true;
    expiry.erase(key);
    ++counters.given_back_on_close;
    ++stream_records[stream.id - 1].jobsGivenBack;
    poll_cv.notify_all();
    cv.notify_all();
  }

  void EndStreamLocked(const std::shared_ptr<StreamState>& stream, grpc::Status status) {
    if (stream->ending) return;
    stream->ending = true;
    stream->end_status = std::move(status);
    to_end.push_back(stream);
    pusher_cv.notify_one();
    cv.notify_all();
  }

  // Reactions of a registered stream.
  void StreamWriteDone(StreamState& stream, bool ok) {
    std::lock_guard lock(mu);
    if (ok) {
      // The job reached the client's transport: from here it stays claimed until its timeout.
      stream.pending_key.reset();
      ++stream_records[stream.id - 1].jobsDelivered;
      cv.notify_all();
    } else {
      GiveBackLocked(stream);
    }
  }

  void StreamCancelled(const std::shared_ptr<StreamState>& stream) {
    std::lock_guard lock(mu);
    EndStreamLocked(stream, grpc::Status::CANCELLED);
  }

  void StreamDone(StreamState& stream) {
    std::lock_guard lock(mu);
    GiveBackLocked(stream);
    auto& record = stream_records[stream.id - 1];
    record.closed = EpochMs();
    record.status = stream.end_status.error_code();
    streams.erase(stream.id);
    cv.notify_all();
  }

  // Runs on the pusher thread: every operation on a registered stream starts here, outside the
  // lock (a reaction that ran inline would otherwise need the lock its caller holds).
  void RunPusher() {
    std::unique_lock lock(mu);
    while (true) {
      ExpireLocked(Clock::now());
      if (!to_open.empty() || !to_write.empty() || !to_end.empty()) {
        auto opens = std::exchange(to_open, {});
        auto writes = std::exchange(to_write, {});
        auto ends = std::exchange(to_end, {});
        lock.unlock();
        // A client learns at once that its stream is open, before any job.
        for (auto& stream : opens) stream->reactor->StartSendInitialMetadata();
        for (auto& stream : writes) stream->reactor->StartWrite(&stream->message);
        for (auto& stream : ends) stream->reactor->Finish(stream->end_status);
        lock.lock();
        continue;
      }
      if (pusher_stop) return;
      if (auto earliest = EarliestExpiryLocked()) {
        pusher_cv.wait_until(lock, *earliest);
      } else {
        pusher_cv.wait(lock);
      }
    }
  }

  std::optional<Clock::time_point> EarliestExpiryLocked() const {
    std::optional<Clock::time_point> earliest;
    for (const auto& [key, at] : expiry) {
      if (!earliest || at < *earliest) earliest = at;
    }
    return earliest;
  }

  // The job if it is activated and its timeout has not passed.
  JobRecord* ActivatedLocked(std::int64_t key) {
    ExpireLocked(Clock::now());
    auto it = jobs.find(key);
    if (it == jobs.end() || it->second.state != JobState::kActivated) return nullptr;
    return &it->second;
  }
};

namespace {
// One StreamActivatedJobs call. Registered streams are driven by the pusher thread; a refused one
// is ended by the method handler itself and never registered.
class PushStream final : public grpc::ServerWriteReactor<gw::ActivatedJob> {
 public:
  PushStream(std::function<void(bool)> on_write_done, std::function<void()> on_cancel,
             std::function<void()> on_done)
      : on_write_done_(std::move(on_write_done)),
        on_cancel_(std::move(on_cancel)),
        on_done_(std::move(on_done)) {}

  void OnWriteDone(bool ok) override {
    if (on_write_done_) on_write_done_(ok);
  }
  void OnCancel() override {
    if (on_cancel_) on_cancel_();
  }
  void OnDone() override {
    if (on_done_) on_done_();
    delete this;
  }

 private:
  std::function<void(bool)> on_write_done_;
  std::function<void()> on_cancel_;
  std::function<void()> on_done_;
};
}  // namespace

class GatewayStandin::Service final
    : public gw::Gateway::WithCallbackMethod_StreamActivatedJobs<gw::Gateway::Service> {
 public:
  Service(std::shared_ptr<Store> store, std::chrono::milliseconds default_long_poll)
      : store_(std::move(store)), default_long_poll_(default_long_poll) {}

  grpc::Status ActivateJobs(grpc::ServerContext* context, const gw::ActivateJobsRequest* request,
                            grpc::ServerWriter<gw::ActivateJobsResponse>* writer) override {
    if (auto denied = store_->Authenticate(context, "ActivateJobs"); !denied.ok()) return denied;
    std::unique_lock lock(store_->mu);
    const std::size_t index = store_->requests.size();
    store_->requests.push_back(ActivateRequestRecord{
        .type = request->type(),
        .worker = request->worker(),
        .timeout = request->timeout(),
        .maxJobsToActivate = request->maxjobstoactivate(),
        .fetchVariable = {request->fetchvariable().begin(), request->fetchvariable().end()},
        .requestTimeout = request->requesttimeout(),
        .tenantIds = {request->tenantids().begin(), request->tenantids().end()},
    });
    const std::set<std::string> tenants(request->tenantids().begin(), request->tenantids().end());
    store_->cv.notify_all();
    if (store_->refusals_left > 0) {
      --store_->refusals_left;
      return store_->refusal;
    }
    if (request->type().empty()) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "expected a job type"};
    }
    if (request->maxjobstoactivate() <= 0) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "expected maxJobsToActivate greater than 0"};
    }
    // Negative: answer at once; zero: the default long poll.
    std::chrono::milliseconds long_poll(request->requesttimeout());
    if (request->requesttimeout() == 0) long_poll = default_long_poll_;
    if (long_poll.count() < 0) long_poll = std::chrono::milliseconds(0);
    const auto end = Clock::now() + long_poll;

    while (true) {
      // A request its client gave up activates nothing: frames on a connection arrive in order, so
      // a command sent after the cancel finds it already seen here.
      if (context->IsCancelled()) return grpc::Status::CANCELLED;
      const auto now = Clock::now();
      store_->ExpireLocked(now);
      gw::ActivateJobsResponse response;
      std::vector<JobRecord*> taken;
      if (auto of_type = store_->activatable.find(request->type());
          of_type != store_->activatable.end()) {
        for (const std::int64_t key : of_type->second) {
          if (std::ssize(taken) >= request->maxjobstoactivate()) break;
          JobRecord& job = store_->jobs.at(key);
          if (TenantMatches(tenants, job.spec.tenantId)) taken.push_back(&job);
        }
      }
      // Activation takes the jobs out of the set walked above.
      for (JobRecord* job : taken) {
        store_->ActivateLocked(*job, request->worker(), request->timeout(), Activation::kPolled,
                               now);
        FillJob(response.add_jobs(), *job);
      }
      if (response.jobs_size() > 0) {
        store_->requests[index].jobsReturned = response.jobs_size();
        store_->cv.notify_all();
        lock.unlock();
        // A write to a client that went away leaves the jobs activated until their timeout, as
        // the engine does.
        writer->Write(response);
        return grpc::Status::OK;
      }
      if (store_->stopping || now >= end) return grpc::Status::OK;
      auto wake = std::min(end, now + kCancelCheck);
      if (auto earliest = store_->EarliestExpiryLocked()) wake = std::min(wake, *earliest);
      store_->poll_cv.wait_until(lock, wake);
    }
  }

  grpc::ServerWriteReactor<gw::ActivatedJob>* StreamActivatedJobs(
      grpc::CallbackServerContext* context,
      const gw::StreamActivatedJobsRequest* request) override {
    StreamRecord record{
        .type = request->type(),
        .worker = request->worker(),
        .timeout = request->timeout(),
        .fetchVariable = {request->fetchvariable().begin(), request->fetchvariable().end()},
        .tenantIds = {request->tenantids().begin(), request->tenantids().end()},
        .opened = EpochMs(),
    };
    // A gateway that does not know the call answers before any credentials are looked at.
    grpc::Status refused;
    {
      std::lock_guard lock(store_->mu);
      if (store_->streams_unimplemented) {
        refused = {grpc::StatusCode::UNIMPLEMENTED,
                   "Method not found: gateway_protocol.Gateway/StreamActivatedJobs"};
      }
    }
    // May fetch the authorization server's keys, holding a callback thread for that long: a
    // stand-in can afford it.
    if (refused.ok()) refused = store_->Authenticate(context, "StreamActivatedJobs");
    if (refused.ok() && request->type().empty()) {
      refused = {grpc::StatusCode::INVALID_ARGUMENT, "expected a job type"};
    }
    std::unique_lock lock(store_->mu);
    if (refused.ok() && store_->stopping) {
      refused = {grpc::StatusCode::UNAVAILABLE, "the gateway is shutting down"};
    }
    record.id = static_cast<std::int64_t>(store_->stream_records.size()) + 1;
    if (!refused.ok()) {
      record.closed = EpochMs();
      record.status = refused.error_code();
      store_->stream_records.push_back(std::move(record));
      store_->cv.notify_all();
      lock.unlock();
      auto* reactor = new PushStream(nullptr, nullptr, nullptr);
      reactor->Finish(refused);
      return reactor;
    }
    auto stream = std::make_shared<StreamState>();
    stream->id = record.id;
    stream->type = request->type();
    stream->worker = request->worker();
    stream->timeout = request->timeout();
    stream->tenants = {request->tenantids().begin(), request->tenantids().end()};
    if (store_->stall_next > 0) {
      --store_->stall_next;
      stream->stalled = true;
      record.stalled = true;
    }
    std::weak_ptr<Store> weak = store_;
    auto* reactor = new PushStream(
        [weak, stream](bool ok) {
          if (auto store = weak.lock()) store->StreamWriteDone(*stream, ok);
        },
        [weak, stream] {
          if (auto store = weak.lock()) store->StreamCancelled(stream);
        },
        [weak, stream] {
          if (auto store = weak.lock()) store->StreamDone(*stream);
        });
    stream->reactor = reactor;
    store_->stream_records.push_back(std::move(record));
    store_->streams.emplace(stream->id, stream);
    store_->to_open.push_back(stream);
    store_->pusher_cv.notify_one();
    store_->cv.notify_all();
    return reactor;
  }

  grpc::Status CompleteJob(grpc::ServerContext* context, const gw::CompleteJobRequest* request,
                           gw::CompleteJobResponse*) override {
    if (auto denied = store_->Authenticate(context, "CompleteJob"); !denied.ok()) return denied;
    if (!IsJsonObjectOrEmpty(request->variables())) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "variables must be a JSON object"};
    }
    std::lock_guard lock(store_->mu);
    JobRecord* job = store_->ActivatedLocked(request->jobkey());
    if (job == nullptr) {
      return {grpc::StatusCode::NOT_FOUND,
              fmt::format("job {} is not activated", request->jobkey())};
    }
    store_->SetStateLocked(*job, JobState::kCompleted);
    job->completionVariables = request->variables();
    store_->expiry.erase(job->key);
    store_->cv.notify_all();
    return grpc::Status::OK;
  }

  grpc::Status FailJob(grpc::ServerContext* context, const gw::FailJobRequest* request,
                       gw::FailJobResponse*) override {
    if (auto denied = store_->Authenticate(context, "FailJob"); !denied.ok()) return denied;
    std::lock_guard lock(store_->mu);
    JobRecord* job = store_->ActivatedLocked(request->jobkey());
    if (job == nullptr) {
      return {grpc::StatusCode::NOT_FOUND,
              fmt::format("job {} is not activated", request->jobkey())};
    }
    job->retries = request->retries();
    job->errorMessage = request->errormessage();
    store_->SetStateLocked(*job,
                           request->retries() > 0 ? JobState::kActivatable : JobState::kIncident);
    store_->expiry.erase(job->key);
    store_->PushLocked(*job, Clock::now());
    store_->cv.notify_all();
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<Store> store_;
  std::chrono::milliseconds default_long_poll_;
};

GatewayStandin::GatewayStandin(StandinOptions options)
    : options_(std::move(options)), store_(std::make_shared<Store>()), port_(options_.port) {
  if (secured()) store_->verifier = std::make_unique<TokenVerifier>(options_.token_check);
}

GatewayStandin::~GatewayStandin() { Stop(); }

errors::Status GatewayStandin::Start() {
  std::lock_guard lock(mu_);
  if (server_) return errors::Ok();
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (!options_.tls_cert_file.empty() || !options_.tls_key_file.empty()) {
    auto cert = util::file::ReadCapped(options_.tls_cert_file, kMaxPemBytes);
    if (!cert.ok()) return cert.error();
    auto key = util::file::ReadCapped(options_.tls_key_file, kMaxPemBytes);
    if (!key.ok()) return key.error();
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({*key, *cert});
    credentials = grpc::SslServerCredentials(tls);
  }
  {
    std::lock_guard store_lock(store_->mu);
    store_->stopping = false;
    store_->pusher_stop = false;
  }
  auto service = std::make_unique<Service>(store_, options_.default_long_poll);
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort(fmt::format("127.0.0.1:{}", port_), credentials, &selected);
  builder.RegisterService(service.get());
  // Two stand-ins must never share a port; a restart rebinds through SO_REUSEADDR.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Clients ping every 45 s while calls are open; tolerate that instead of closing on them.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  // Nothing here sets HTTP/2 windows: a push is held back by the window the client announces
  // (its GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, grown by bandwidth probing unless
  // GRPC_ARG_HTTP2_BDP_PROBE is 0), while this side's windows only limit what clients send.
  // A write counts as pending until flow control let all of it out.
  auto server = builder.BuildAndStart();
  if (!server || selected == 0) {
    return errors::Error(fmt::format("gateway stand-in: cannot listen on 127.0.0.1:{}", port_));
  }
  port_ = selected;
  service_ = std::move(service);
  server_ = std::move(server);
  pusher_ = std::thread([store = store_] { store->RunPusher(); });
  return errors::Ok();
}

void GatewayStandin::Stop() {
  std::lock_guard lock(mu_);
  if (!server_) return;
  {
    std::lock_guard store_lock(store_->mu);
    store_->stopping = true;
    for (auto& [id, stream] : store_->streams) {
      store_->EndStreamLocked(stream,
                              {grpc::StatusCode::UNAVAILABLE, "the gateway is shutting down"});
    }
  }
  store_->poll_cv.notify_all();
  store_->cv.notify_all();
  // The pusher ends the streams while the server waits for them; a pending write to a client
  // that does not read holds its stream until the grace cuts it.
  server_->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  server_->Wait();
  {
    std::lock_guard store_lock(store_->mu);
    store_->pusher_stop = true;
  }
  store_->pusher_cv.notify_one();
  pusher_.join();
  server_.reset();
  service_.reset();
}

bool GatewayStandin::running() const {
  std::lock_guard lock(mu_);
  return server_ != nullptr;
}

int GatewayStandin::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

std::string GatewayStandin::address() const { return fmt::format("127.0.0.1:{}", port()); }

std::int64_t GatewayStandin::CreateJob(JobSpec spec) {
  std::lock_guard lock(store_->mu);
  const std::int64_t key = store_->next_key++;
  JobRecord record;
  record.key = key;
  record.retries = spec.retries;
  record.spec = std::move(spec);
  auto& job = store_->jobs.emplace(key, std::move(record)).first->second;
  store_->activatable[job.spec.type].insert(key);
  store_->PushLocked(job, Clock::now());
  store_->cv.notify_all();
  return key;
}

std::optional<JobRecord> GatewayStandin::Job(std::int64_t key) const {
  std::lock_guard lock(store_->mu);
  store_->ExpireLocked(Clock::now());
  auto it = store_->jobs.find(key);
  if (it == store_->jobs.end()) return std::nullopt;
  return it->second;
}

std::vector<JobRecord> GatewayStandin::Jobs() const {
  std::lock_guard lock(store_->mu);
  store_->ExpireLocked(Clock::now());
  std::vector<JobRecord> out;
  out.reserve(store_->jobs.size());
  for (const auto& [key, job] : store_->jobs) out.push_back(job);
  return out;
}

std::vector<ActivateRequestRecord> GatewayStandin::Requests() const {
  std::lock_guard lock(store_->mu);
  return store_->requests;
}

void GatewayStandin::RefuseActivations(int count, int code, std::string message) {
  std::lock_guard lock(store_->mu);
  store_->refusals_left = count;
  store_->refusal = grpc::Status(static_cast<grpc::StatusCode>(code), std::move(message));
}

int GatewayStandin::StallOpenStreams() {
  std::lock_guard lock(store_->mu);
  int stalled = 0;
  for (auto& [id, stream] : store_->streams) {
    if (stream->stalled || stream->ending) continue;
    stream->stalled = true;
    store_->stream_records[id - 1].stalled = true;
    ++stalled;
  }
  store_->cv.notify_all();
  return stalled;
}

void GatewayStandin::StallNextStreams(int count) {
  std::lock_guard lock(store_->mu);
  store_->stall_next = count;
}

void GatewayStandin::SetStreamsUnimplemented(bool on) {
  std::lock_guard lock(store_->mu);
  store_->streams_unimplemented = on;
}

std::vector<StreamRecord> GatewayStandin::Streams() const {
  std::lock_guard lock(store_->mu);
  return store_->stream_records;
}

PushCounters GatewayStandin::Counters() const {
  std::lock_guard lock(store_->mu);
  return store_->counters;
}

void GatewayStandin::RejectNextCalls(int count, std::string method) {
  std::lock_guard lock(store_->mu);
  store_->rejections_left = count;
  store_->rejection_method = std::move(method);
}

void GatewayStandin::AcceptTokensIssuedFrom(std::chrono::system_clock::time_point from) {
  std::lock_guard lock(store_->mu);
  store_->issued_from =
      std::chrono::duration_cast<std::chrono::seconds>(from.time_since_epoch()).count();
}

std::vector<CallRecord> GatewayStandin::Calls() const {
  std::lock_guard lock(store_->mu);
  return {store_->calls.begin(), store_->calls.end()};
}

int GatewayStandin::Unauthenticated() const {
  std::lock_guard lock(store_->mu);
  return store_->unauthenticated;
}

bool GatewayStandin::WaitUntil(const std::function<bool(const StandinSnapshot&)>& done,
                               std::chrono::milliseconds timeout) const {
  const auto end = Clock::now() + timeout;
  std::unique_lock lock(store_->mu);
  while (true) {
    const auto now = Clock::now();
    store_->ExpireLocked(now);
    StandinSnapshot snapshot;
    snapshot.jobs.reserve(store_->jobs.size());
    for (const auto& [key, job] : store_->jobs) snapshot.jobs.push_back(job);
    snapshot.requests = store_->requests;
    snapshot.streams = store_->stream_records;
    snapshot.counters = store_->counters;
    if (done(snapshot)) return true;
    if (now >= end) return false;
    store_->cv.wait_until(lock, std::min(end, now + kCancelCheck));
  }
}

bool GatewayStandin::WaitUntil(
    const std::function<bool(const std::vector<JobRecord>&,
                             const std::vector<ActivateRequestRecord>&)>& done,
    std::chrono::milliseconds timeout) const {
  const auto end = Clock::now() + timeout;
  std::unique_lock lock(store_->mu);
  while (true) {
    const auto now = Clock::now();
    store_->ExpireLocked(now);
    std::vector<JobRecord> jobs;
    jobs.reserve(store_->jobs.size());
    for (const auto& [key, job] : store_->jobs) jobs.push_back(job);
    if (done(jobs, store_->requests)) return true;
    if (now >= end) return false;
    // Timeouts change states without a notification, so look again now and then.
    store_->cv.wait_until(lock, std::min(end, now + kCancelCheck));
  }
}

}  // namespace marlit::standins::gateway
