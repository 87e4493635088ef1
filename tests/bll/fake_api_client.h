#pragma once
// A REST client stand-in for the property update: FindNodeById, FindModelById and
// UpdateNodeById answer from tables, every call is recorded (operation, headers, id, body text),
// and any other operation is refused and recorded, so a test can see it was never made.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/call_scope.h"
#include "api/refusing_client.h"
#include "util/json/json.h"

namespace marlit::bll::testing {

struct ApiCall {
  std::string op;
  api::Headers headers;
  std::string id;
  std::string body;                    // JSON text of the body sent, if any
  std::optional<util::Context> scope;  // the call scope's context open on the calling thread
};

// Refuses every operation with "unexpected call <name>" and records the call.
class RefusingApiClient : public api::RefusingClient {
 public:
  using Value = util::json::Value;

  std::vector<ApiCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<ApiCall> calls(const std::string& op) const {
    std::vector<ApiCall> out;
    for (auto& c : calls()) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }

 protected:
  void Record(ApiCall call) {
    if (const util::Context* ctx = api::CallScope::Current()) call.scope = *ctx;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    recorded_.notify_all();
  }

 public:
  // Waits (at most 30 s) until `n` calls have been made.
  bool WaitCalls(std::size_t n) const {
    std::unique_lock lock(mu_);
    return recorded_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_.size() >= n; });
  }

 protected:
  errors::Error RefuseCall(std::string_view operation) override {
    std::string op(operation);
    Record({op, {}, {}, {}, std::nullopt});
    return errors::Error("unexpected call " + op);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable recorded_;
  std::vector<ApiCall> calls_;
};

// Serves the device and model operations from tables; a write answers with an empty object
// unless refused.
class FakeApiClient : public RefusingApiClient {
 public:
  // The answer of `op` for `id`: a JSON text, or an error text.
  void Answer(const std::string& op, const std::string& id, std::string_view json) {
    auto parsed = util::json::Parse(json);
    std::lock_guard lock(table_mu_);
    answers_[{op, id}] = parsed.ok() ? std::move(*parsed) : Value("<unparsable test answer>");
  }
  void Refuse(const std::string& op, const std::string& id, std::string error) {
    std::lock_guard lock(table_mu_);
    errors_[{op, id}] = std::move(error);
  }
  // `op` hangs, as a platform that never answers, until the call scope's context ends (at most
  // 30 s); it then fails with that context's error, as the REST client does.
  void Hang(const std::string& op) {
    std::lock_guard lock(table_mu_);
    hanging_.insert(op);
  }

  errors::Status FindNodeById(api::Headers& h, std::string_view id, Value* r) override {
    return Serve("FindNodeById", h, id, "", r);
  }
  errors::Status FindModelById(api::Headers& h, std::string_view id, Value* r) override {
    return Serve("FindModelById", h, id, "", r);
  }
  errors::Status UpdateNodeById(api::Headers& h, std::string_view id, const api::Body& data,
                                Value* r) override {
    auto bytes = data.Encode();
    std::string text = bytes.ok() && bytes->has_value() ? **bytes : "<no body>";
    return Serve("UpdateNodeById", h, id, std::move(text), r);
  }

 private:
  errors::Status Serve(const char* op, const api::Headers& h, std::string_view id, std::string body,
                       Value* r) {
    Record({op, h, std::string(id), std::move(body), std::nullopt});
    bool hang = false;
    {
      std::lock_guard lock(table_mu_);
      hang = hanging_.count(op) > 0;
    }
    if (hang) return HangUntilTheScopeEnds(op);
    std::lock_guard lock(table_mu_);
    const std::pair<std::string, std::string> key{op, std::string(id)};
    if (auto e = errors_.find(key); e != errors_.end()) return errors::Error(e->second);
    auto it = answers_.find(key);
    if (it == answers_.end()) {
      if (std::string_view(op) == "UpdateNodeById") return errors::Ok();
      return errors::Error("record not found");
    }
    *r = it->second;
    return errors::Ok();
  }

  static errors::Status HangUntilTheScopeEnds(const char* op) {
    const util::Context* ctx = api::CallScope::Current();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ctx != nullptr && !ctx->Done() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto err = ctx != nullptr ? ctx->Err() : std::nullopt;
    return errors::Error(std::string(op) +
                         " cut: " + (err ? err->message() : std::string("no call scope")));
  }

  std::mutex table_mu_;
  std::set<std::string> hanging_;
  std::map<std::pair<std::string, std::string>, Value> answers_;
  std::map<std::pair<std::string, std::string>, std::string> errors_;
};

}  // namespace marlit::bll::testing
