#pragma once
// A REST client stand-in for the lookup tests: the record and system-variable operations answer
// from tables and every call is recorded (operation, headers, argument); any other operation is
// refused and recorded too, so a test can see it was never made.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/refusing_client.h"
#include "util/json/json.h"

namespace marlit::flow::testing {

struct ApiCall {
  std::string op;
  api::Headers headers;
  std::string arg;  // the id, or the query's JSON text
};

// Refuses every operation with "unexpected call <name>" and records the name.
class RefusingApiClient : public api::RefusingClient {
 public:
  using Value = util::json::Value;

  std::vector<ApiCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 protected:
  errors::Error RefuseCall(std::string_view operation) override {
    std::string op(operation);
    std::lock_guard lock(mu_);
    calls_.push_back({op, {}, {}});
    return errors::Error("unexpected call " + op);
  }
  void Add(ApiCall call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

 private:
  mutable std::mutex mu_;
  std::vector<ApiCall> calls_;
};

class FakeApiClient : public RefusingApiClient {
 public:
  // The answer of `op` ("FindNodeById", ...) for `id`: a value or an error text.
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

  errors::Status FindNodeById(api::Headers& h, std::string_view id, Value* r) override {
    return Record("FindNodeById", h, id, r);
  }
  errors::Status FindUserById(api::Headers& h, std::string_view id, Value* r) override {
    return Record("FindUserById", h, id, r);
  }
  errors::Status FindModelById(api::Headers& h, std::string_view id, Value* r) override {
    return Record("FindModelById", h, id, r);
  }
  errors::Status FindDepartmentById(api::Headers& h, std::string_view id, Value* r) override {
    return Record("FindDepartmentById", h, id, r);
  }
  errors::Status FindSystemVariableQuery(api::Headers& h, const Value& query, Value* r) override {
    auto text = util::json::Marshal(query);
    Add({"FindSystemVariableQuery", h, text.ok() ? *text : "<unencodable>"});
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

 private:
  errors::Status Record(const char* op, api::Headers& h, std::string_view id, Value* r) {
    Add({op, h, std::string(id)});
    std::lock_guard lock(table_mu_);
    const std::pair<std::string, std::string> key{op, std::string(id)};
    if (auto e = record_errors_.find(key); e != record_errors_.end()) {
      return errors::Error(e->second);
    }
    auto it = records_.find(key);
    if (it == records_.end()) return errors::Error("record not found");
    *r = it->second;
    return errors::Ok();
  }

  mutable std::mutex table_mu_;
  std::map<std::pair<std::string, std::string>, Value> records_;
  std::map<std::pair<std::string, std::string>, std::string> record_errors_;
  std::map<std::string, Value> system_variables_;
  std::string system_variable_error_;
};

}  // namespace marlit::flow::testing
