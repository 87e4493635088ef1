#pragma once
// A bare StreamActivatedJobs client over the generated stub (callback API), for tests of the
// gateway stand-in's push side that must not depend on our engine client. It reads every job, or
// none (the jobs then stay in its transport and HTTP/2 flow control pushes back on the gateway).
// Every wait is bounded.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proto/gateway.grpc.pb.h"

namespace marlit::support {

// Small receive windows, so a client that does not read stops taking jobs after a few of them
// instead of after the default 64 KiB grown further by bandwidth probing. Each channel has its own
// connection, so one stream's unread jobs never stand in the way of another's.
inline constexpr int kStreamWindowBytes = 4096;

inline std::shared_ptr<grpc::Channel> SmallWindowChannel(
    const std::string& address,
    std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials()) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindowBytes);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address, std::move(credentials), args);
}

struct StreamParams {
  std::string type;
  std::string worker = "streamer";
  std::int64_t timeout_ms = 60000;
  std::vector<std::string> tenant_ids{};
  std::vector<std::string> fetch_variable{};
  bool reading = true;  // false: never reads, the jobs stay in the transport
  std::string authorization{};
};

class StreamClient final : public grpc::ClientReadReactor<gateway_protocol::ActivatedJob> {
 public:
  StreamClient(std::shared_ptr<grpc::Channel> channel, StreamParams params)
      : channel_(std::move(channel)),
        stub_(gateway_protocol::Gateway::NewStub(channel_)),
        reading_(params.reading) {
    request_.set_type(params.type);
    request_.set_worker(params.worker);
    request_.set_timeout(params.timeout_ms);
    for (auto& t : params.tenant_ids) request_.add_tenantids(t);
    for (auto& v : params.fetch_variable) request_.add_fetchvariable(v);
    if (!params.authorization.empty()) context_.AddMetadata("authorization", params.authorization);
    stub_->async()->StreamActivatedJobs(&context_, &request_, this);
    if (reading_) StartRead(&incoming_);
    StartCall();
  }

  ~StreamClient() override {
    Cancel();
    WaitDone(std::chrono::seconds(20));
  }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  void Cancel() { context_.TryCancel(); }

  // The keys received so far, in order.
  std::vector<std::int64_t> Keys() {
    std::lock_guard lock(mu_);
    std::vector<std::int64_t> keys;
    for (const auto& job : jobs_) keys.push_back(job.key());
    return keys;
  }
  std::vector<gateway_protocol::ActivatedJob> Jobs() {
    std::lock_guard lock(mu_);
    return jobs_;
  }

  bool WaitForJobs(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return jobs_.size() >= count || status_; });
  }
  // The gateway sends its headers once it has taken the stream in; false if it ended instead.
  bool WaitOpen(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return opened_ || status_; });
    return opened_ && !status_;
  }
  // The status the stream ended with, once it has.
  std::optional<grpc::Status> WaitDone(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return status_.has_value(); });
    return status_;
  }

  void OnReadInitialMetadataDone(bool ok) override {
    {
      std::lock_guard lock(mu_);
      opened_ = ok;
    }
    cv_.notify_all();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(incoming_);
    }
    cv_.notify_all();
    StartRead(&incoming_);
  }
  void OnDone(const grpc::Status& status) override {
    {
      std::lock_guard lock(mu_);
      status_ = status;
    }
    cv_.notify_all();
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<gateway_protocol::Gateway::Stub> stub_;
  grpc::ClientContext context_;
  gateway_protocol::StreamActivatedJobsRequest request_;
  gateway_protocol::ActivatedJob incoming_;
  const bool reading_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<gateway_protocol::ActivatedJob> jobs_;
  std::optional<grpc::Status> status_;
  bool opened_ = false;
};

}  // namespace marlit::support
