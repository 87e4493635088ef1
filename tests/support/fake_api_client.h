#pragma once
// A REST client stand-in: the record lookups, the system-variable query and the device write
// answer from tables, every call is recorded (operation, headers, argument, body, call scope),
// and any other operation is refused and recorded, so a test can see it was never made.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/call_scope.h"
#include "api/refusing_client.h"
#include "util/json/json.h"

namespace marlit::support {

struct ApiCall {
  std::string op;
  api::Headers headers;
  std::string arg;                     // the id, or the query's JSON text
  std::string body;                    // JSON text of the body sent, if any
  std::optional<util::Context> scope;  // the call scope's context open on the calling thread
};

class FakeApiClient : public api::RefusingClient {
 public:
  using Value = util::json::Value;

  // The answer of `op` ("FindNodeById", ...) for `id`: a value or an error text. A write with no
  // answer set succeeds with an empty answer; a lookup fails with "record not found".
  void SetRecord(std::string op, std::string id, Value answer) {
    std::lock_guard lock(table_mu_);
    records_[{std::move(op), std::move(id)}] = std::move(answer);
  }
  void SetRecordError(std::string op, std::string id, std::string error) {
    std::lock_guard lock(table_mu_);
    record_errors_[{std::move(op), std::move(id)}] = std::move(error);
  }
  // The list FindSystemVariableQuery answers with, by the uid of its filter.
  void SetSystemVariables(std::string uid, Value answer) {
    std::lock_guard lock(table_mu_);
    system_variables_[std::move(uid)] = std::move(answer);
  }
  void SetSystemVariableError(std::string error) {
    std::lock_guard lock(table_mu_);
    system_variable_error_ = std::move(error);
  }
  // `op` hangs, as a platform that never answers, until the call scope's context ends (at most
  // 30 s); it then fails with that context's error, as the REST client does.
  void Hang(const std::string& op) {
    std::lock_guard lock(table_mu_);
    hanging_.insert(op);
  }

  std::vector<ApiCall> calls() const {
    std::lock_guard lock(calls_mu_);
    return calls_;
  }
  std::vector<ApiCall> calls(const std::string& op) const {
    std::vector<ApiCall> out;
    for (auto& c : calls()) {
      if (c.op == op) out.push_back(std::move(c));
    }
    return out;
  }
  // Waits (at most 30 s) until `n` calls have been made.
  bool WaitCalls(std::size_t n) const {
    std::unique_lock lock(calls_mu_);
    return recorded_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_.size() >= n; });
  }

  errors::Status FindNodeById(api::Headers& h, std::string_view id, Value* r) override {
    return Serve("FindNodeById", h, id, "", r);
  }
  errors::Status FindUserById(api::Headers& h, std::string_view id, Value* r) override {
    return Serve("FindUserById", h, id, "", r);
  }
  errors::Status FindModelById(api::Headers& h, std::string_view id, Value* r) override {
    return Serve("FindModelById", h, id, "", r);
  }
  errors::Status FindDepartmentById(api::Headers& h, std::string_view id, Value* r) override {
    return Serve("FindDepartmentById", h, id, "", r);
  }
  errors::Status UpdateNodeById(api::Headers& h, std::string_view id, const api::Body& data,
                                Value* r) override {
    auto bytes = data.Encode();
    std::string text = bytes.ok() && bytes->has_value() ? **bytes : "<no body>";
    return Serve("UpdateNodeById", h, id, std::move(text), r);
  }
  errors::Status FindSystemVariableQuery(api::Headers& h, const Value& query, Value* r) override {
    auto text = util::json::Marshal(query);
    Record({"FindSystemVariableQuery", h, text.ok() ? *text : "<unencodable>", {}, std::nullopt});
    std::lock_guard lock(table_mu_);
    if (!system_variable_error_.empty()) return errors::Error(system_variable_error_);
    // The query is a record; read it back as JSON to find the name.
    auto parsed = util::json::Parse(text.ok() ? *text : "null");
    const Value* filter = parsed.ok() ? parsed->Find("filter") : nullptr;
    const Value* uid = filter ? filter->Find("uid") : nullptr;
    if (uid == nullptr || !uid->is_string()) return errors::Error("query without filter.uid");
    auto it = system_variables_.find(uid->as_string());
    *r = it == system_variables_.end() ? Value(util::json::Array{}) : it->second;
    return errors::Ok();
  }

 protected:
  // Refuses every other operation with "unexpected call <name>".
  errors::Error RefuseCall(std::string_view operation) override {
    std::string op(operation);
    Record({op, {}, {}, {}, std::nullopt});
    return errors::Error("unexpected call " + op);
  }

 private:
  void Record(ApiCall call) {
    if (const util::Context* ctx = api::CallScope::Current()) call.scope = *ctx;
    {
      std::lock_guard lock(calls_mu_);
      calls_.push_back(std::move(call));
    }
    recorded_.notify_all();
  }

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
    if (auto e = record_errors_.find(key); e != record_errors_.end()) {
      return errors::Error(e->second);
    }
    auto it = records_.find(key);
    if (it == records_.end()) {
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

  mutable std::mutex calls_mu_;
  mutable std::condition_variable recorded_;
  std::vector<ApiCall> calls_;

  std::mutex table_mu_;
  std::set<std::string> hanging_;
  std::map<std::pair<std::string, std::string>, Value> records_;
  std::map<std::pair<std::string, std::string>, std::string> record_errors_;
  std::map<std::string, Value> system_variables_;
  std::string system_variable_error_;
};

}  // namespace marlit::support
