// gateway-timeout-cap: passes the worker's gateway calls on to the gateway stand-in, lowering the
// job timeout of each ActivateJobs request to a cap. The worker always asks for five minutes and
// the stand-in grants what it is asked, so without this a job held by a killed worker would wait
// five minutes before it is offered again; the fleet bench needs that wait short.
//   gateway-timeout-cap --upstream HOST:PORT --max-job-timeout-ms N [--port P] [--events FILE]
// Prints "listening grpc=127.0.0.1:P" once it listens; serves until SIGINT or SIGTERM. Deadlines
// and cancellation of each call are carried to the upstream call, except for job streams: see
// StreamActivatedJobs.
// With --events, one line per job event as the stand-in answered it, so the bench learns when
// jobs end without asking for them: "<epoch ms> activated <key>", "<epoch ms> completed <key>
// <status code>", "<epoch ms> failed <key> <retries> <status code>".

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "proto/gateway.grpc.pb.h"

namespace {

namespace gw = ::gateway_protocol;

// Job events, one line each, written whole under a lock; nothing when no file was given.
class EventLog {
 public:
  explicit EventLog(std::FILE* file) : file_(file) {}
  template <class... Args>
  void Line(const char* format, Args... args) {
    if (file_ == nullptr) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::lock_guard lock(mu_);
    std::fprintf(file_, "%lld ", static_cast<long long>(ms));
    std::fprintf(file_, format, args...);
    std::fputc('\n', file_);
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
  std::mutex mu_;
};

// Job reports take the callback API: no relay thread is handed each one to wait for the gateway's
// answer (at a 64-handler worker's pace, those hand-offs cost more CPU than the gateway itself).
using Relay = gw::Gateway::WithCallbackMethod_CompleteJob<
    gw::Gateway::WithCallbackMethod_FailJob<gw::Gateway::Service>>;

class TimeoutCap final : public Relay {
 public:
  TimeoutCap(const std::shared_ptr<grpc::Channel>& channel,
             const std::shared_ptr<grpc::Channel>& stream_channel, std::int64_t cap_ms,
             EventLog& events)
      : stub_(gw::Gateway::NewStub(channel)),
        stream_stub_(gw::Gateway::NewStub(stream_channel)),
        cap_ms_(cap_ms),
        events_(events) {}

  grpc::Status ActivateJobs(grpc::ServerContext* context, const gw::ActivateJobsRequest* request,
                            grpc::ServerWriter<gw::ActivateJobsResponse>* writer) override {
    gw::ActivateJobsRequest capped = *request;
    capped.set_timeout(std::min(request->timeout(), cap_ms_));
    auto upstream = grpc::ClientContext::FromServerContext(*context);
    auto reader = stub_->ActivateJobs(upstream.get(), capped);
    gw::ActivateJobsResponse response;
    while (reader->Read(&response)) {
      for (const auto& job : response.jobs()) {
        events_.Line("activated %lld", static_cast<long long>(job.key()));
      }
      if (!writer->Write(response)) upstream->TryCancel();
    }
    return reader->Finish();
  }

  // A relay must not swallow pushed jobs: the gateway counts a job as delivered once it is in the
  // relay's receive window. So the upstream stream reads one job at a time through a small window,
  // a job the worker does not take is failed back with its retries unchanged, and when the worker
  // closes its stream the relay goes on reading briefly to hand back what was already in transit.
  grpc::Status StreamActivatedJobs(grpc::ServerContext* context,
                                   const gw::StreamActivatedJobsRequest* request,
                                   grpc::ServerWriter<gw::ActivatedJob>* writer) override {
    gw::StreamActivatedJobsRequest capped = *request;
    capped.set_timeout(std::min(request->timeout(), cap_ms_));
    grpc::ClientContext upstream;
    auto reader = stream_stub_->StreamActivatedJobs(&upstream, capped);
    // The gateway's headers say the stream is open; pass them on now, not with the first job.
    reader->WaitForInitialMetadata();
    writer->SendInitialMetadata();
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (!done.load() && !context->IsCancelled()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (done.load()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      upstream.TryCancel();
    });
    gw::ActivatedJob job;
    while (reader->Read(&job)) {
      events_.Line("activated %lld", static_cast<long long>(job.key()));
      if (context->IsCancelled() || !writer->Write(job)) HandBack(job);
    }
    done.store(true);
    upstream.TryCancel();
    watcher.join();
    return reader->Finish();
  }

  grpc::ServerUnaryReactor* CompleteJob(grpc::CallbackServerContext* context,
                                        const gw::CompleteJobRequest* request,
                                        gw::CompleteJobResponse* response) override {
    auto* reactor = context->DefaultReactor();
    // Lives until the answer came, deleted by the callback.
    auto* upstream = grpc::ClientContext::FromCallbackServerContext(*context).release();
    stub_->async()->CompleteJob(
        upstream, request, response,
        [this, reactor, upstream, key = request->jobkey()](const grpc::Status& status) {
          events_.Line("completed %lld %d", static_cast<long long>(key),
                       static_cast<int>(status.error_code()));
          delete upstream;
          reactor->Finish(status);
        });
    return reactor;
  }

  grpc::ServerUnaryReactor* FailJob(grpc::CallbackServerContext* context,
                                    const gw::FailJobRequest* request,
                                    gw::FailJobResponse* response) override {
    auto* reactor = context->DefaultReactor();
    auto* upstream = grpc::ClientContext::FromCallbackServerContext(*context).release();
    stub_->async()->FailJob(upstream, request, response,
                            [this, reactor, upstream, key = request->jobkey(),
                             retries = request->retries()](const grpc::Status& status) {
                              events_.Line("failed %lld %d %d", static_cast<long long>(key),
                                           static_cast<int>(retries),
                                           static_cast<int>(status.error_code()));
                              delete upstream;
                              reactor->Finish(status);
                            });
    return reactor;
  }

 private:
  void HandBack(const gw::ActivatedJob& job) {
    gw::FailJobRequest request;
    request.set_jobkey(job.key());
    request.set_retries(job.retries());
    request.set_errormessage("not delivered: the worker's job stream closed");
    gw::FailJobResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    const auto status = stub_->FailJob(&context, request, &response);
    events_.Line("failed %lld %d %d", static_cast<long long>(job.key()),
                 static_cast<int>(job.retries()), static_cast<int>(status.error_code()));
  }

  std::unique_ptr<gw::Gateway::Stub> stub_;
  std::unique_ptr<gw::Gateway::Stub> stream_stub_;
  const std::int64_t cap_ms_;
  EventLog& events_;
};

int Usage() {
  std::cerr << "usage: gateway-timeout-cap --upstream HOST:PORT --max-job-timeout-ms N "
               "[--port P] [--events FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string upstream;
  std::string events_path;
  long long cap_ms = 0;
  long long port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    char* end = nullptr;
    if (flag == "--upstream") {
      upstream = argv[i + 1];
    } else if (flag == "--max-job-timeout-ms") {
      cap_ms = std::strtoll(argv[i + 1], &end, 10);
      if (*end != '\0' || cap_ms <= 0) return Usage();
    } else if (flag == "--events") {
      events_path = argv[i + 1];
    } else if (flag == "--port") {
      port = std::strtoll(argv[i + 1], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return Usage();
    } else {
      return Usage();
    }
  }
  if (upstream.empty() || cap_ms <= 0 || argc % 2 == 0) return Usage();

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::FILE* events_file = nullptr;
  if (!events_path.empty() && (events_file = std::fopen(events_path.c_str(), "a")) == nullptr) {
    std::cerr << "gateway-timeout-cap: cannot write " << events_path << "\n";
    return 1;
  }
  EventLog events(events_file);
  // Streams get a connection of their own whose window holds no whole job, so a worker that does
  // not read pushes back to the gateway through the relay.
  grpc::ChannelArguments stream_args;
  stream_args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  stream_args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1);
  stream_args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  TimeoutCap service(
      grpc::CreateChannel(upstream, grpc::InsecureChannelCredentials()),
      grpc::CreateCustomChannel(upstream, grpc::InsecureChannelCredentials(), stream_args), cap_ms,
      events);
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &selected);
  builder.RegisterService(&service);
  // Workers ping every 45 s while calls are open; tolerate that instead of closing on them.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  auto server = builder.BuildAndStart();
  if (!server || selected == 0) {
    std::cerr << "gateway-timeout-cap: cannot listen\n";
    return 1;
  }
  std::cout << "listening grpc=127.0.0.1:" << selected << std::endl;
  int signal = 0;
  sigwait(&stop_signals, &signal);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server->Wait();
  if (events_file != nullptr) std::fclose(events_file);
  return 0;
}
