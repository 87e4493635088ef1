#pragma once
// A Client that makes no call at all: every operation is refused with the error that RefuseCall
// gives for its name. The base of the dry run's offline client and of the test fakes, which
// override just the operations they serve.

#include <string_view>

#include "api/client.h"

namespace marlit::api {

class RefusingClient : public Client {
 public:
  using Value = util::json::Value;

  errors::Result<std::shared_ptr<const AuthToken>> FindToken(std::string_view) override {
    return RefuseCall("FindToken");
  }
  errors::Status Get(const Url&, Headers&, Value*) override { return RefuseCall("Get"); }
  errors::Status Post(const Url&, Headers&, const Body&, Value*) override {
    return RefuseCall("Post");
  }
  errors::Status Delete(const Url&, Headers&, Value*) override { return RefuseCall("Delete"); }
  errors::Status Put(const Url&, Headers&, const Body&, Value*) override {
    return RefuseCall("Put");
  }
  errors::Status Patch(const Url&, Headers&, const Body&, Value*) override {
    return RefuseCall("Patch");
  }
  ResponseResult GetResp(const Url&, Headers&, Value*) override {
    return {std::nullopt, RefuseCall("GetResp")};
  }
  ResponseResult PostResp(const Url&, Headers&, const Body&, Value*) override {
    return {std::nullopt, RefuseCall("PostResp")};
  }
  ResponseResult DeleteResp(const Url&, Headers&, Value*) override {
    return {std::nullopt, RefuseCall("DeleteResp")};
  }
  ResponseResult PutResp(const Url&, Headers&, const Body&, Value*) override {
    return {std::nullopt, RefuseCall("PutResp")};
  }
  ResponseResult PatchResp(const Url&, Headers&, const Body&, Value*) override {
    return {std::nullopt, RefuseCall("PatchResp")};
  }
  errors::Result<std::string> DriverConfig(Headers&, std::string_view, std::string_view) override {
    return RefuseCall("DriverConfig");
  }
  StatusResult FindFlowTaskById(Headers&, std::string_view, Value*) override {
    return {400, RefuseCall("FindFlowTaskById")};
  }
  StatusResult FindProjectQuery(Headers&, std::chrono::milliseconds, const Value&,
                                Value*) override {
    return {400, RefuseCall("FindProjectQuery")};
  }
  errors::Result<Response> DataSourceProxy(Headers&, std::string_view, const Body&) override {
    return RefuseCall("DataSourceProxy");
  }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define MARLIT_API_REFUSE(shape, name, verb, service, path)                   \
  errors::Status name(Headers& headers, MARLIT_API_PARAMS_##shape) override { \
    return RefuseCall(#name);                                                 \
  }
  MARLIT_API_OPERATIONS(MARLIT_API_REFUSE)
#undef MARLIT_API_REFUSE
#pragma GCC diagnostic pop

 protected:
  // The error of a refused operation, named as in the interface.
  virtual errors::Error RefuseCall(std::string_view operation) = 0;
};

}  // namespace marlit::api
