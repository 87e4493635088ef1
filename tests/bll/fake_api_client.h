#pragma once
// A REST client stand-in for the property update: FindNodeById, FindModelById and
// UpdateNodeById answer from tables, every call is recorded (operation, headers, id, body text),
// and any other operation is refused and recorded, so a test can see it was never made.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/refusing_client.h"
#include "util/json/json.h"

namespace marlit::bll::testing {

struct ApiCall {
  std::string op;
  api::Headers headers;
  std::string id;
  std::string body;  // JSON text of the body sent, if any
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
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  errors::Error RefuseCall(std::string_view operation) override {
    std::string op(operation);
    Record({op, {}, {}, {}});
    return errors::Error("unexpected call " + op);
  }

 private:
  mutable std::mutex mu_;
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
    Record({op, h, std::string(id), std::move(body)});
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

  std::mutex table_mu_;
  std::map<std::pair<std::string, std::string>, Value> answers_;
  std::map<std::pair<std::string, std::string>, std::string> errors_;
};

}  // namespace marlit::bll::testing
