#include "resolve/offline_client.h"

namespace marlit::resolve {
namespace {

using util::json::Value;

errors::Error Refused() { return errors::Error(kOfflineMessage); }

class OfflineClient final : public api::Client {
 public:
  errors::Result<std::shared_ptr<const api::AuthToken>> FindToken(std::string_view) override {
    return Refused();
  }
  errors::Status Get(const api::Url&, api::Headers&, Value*) override { return Refused(); }
  errors::Status Post(const api::Url&, api::Headers&, const api::Body&, Value*) override {
    return Refused();
  }
  errors::Status Delete(const api::Url&, api::Headers&, Value*) override { return Refused(); }
  errors::Status Put(const api::Url&, api::Headers&, const api::Body&, Value*) override {
    return Refused();
  }
  errors::Status Patch(const api::Url&, api::Headers&, const api::Body&, Value*) override {
    return Refused();
  }
  api::ResponseResult GetResp(const api::Url&, api::Headers&, Value*) override {
    return {std::nullopt, Refused()};
  }
  api::ResponseResult PostResp(const api::Url&, api::Headers&, const api::Body&, Value*) override {
    return {std::nullopt, Refused()};
  }
  api::ResponseResult DeleteResp(const api::Url&, api::Headers&, Value*) override {
    return {std::nullopt, Refused()};
  }
  api::ResponseResult PutResp(const api::Url&, api::Headers&, const api::Body&, Value*) override {
    return {std::nullopt, Refused()};
  }
  api::ResponseResult PatchResp(const api::Url&, api::Headers&, const api::Body&, Value*) override {
    return {std::nullopt, Refused()};
  }
  errors::Result<std::string> DriverConfig(api::Headers&, std::string_view,
                                           std::string_view) override {
    return Refused();
  }
  api::StatusResult FindFlowTaskById(api::Headers&, std::string_view, Value*) override {
    return {400, Refused()};
  }
  api::StatusResult FindProjectQuery(api::Headers&, std::chrono::milliseconds, const Value&,
                                     Value*) override {
    return {400, Refused()};
  }
  errors::Result<api::Response> DataSourceProxy(api::Headers&, std::string_view,
                                                const api::Body&) override {
    return Refused();
  }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define MARLIT_OFFLINE_REFUSE(shape, name, verb, service, path)                    \
  errors::Status name(api::Headers& headers, MARLIT_API_PARAMS_##shape) override { \
    return Refused();                                                              \
  }
  MARLIT_API_OPERATIONS(MARLIT_OFFLINE_REFUSE)
#undef MARLIT_OFFLINE_REFUSE
#pragma GCC diagnostic pop
};

}  // namespace

std::shared_ptr<api::Client> NewOfflineClient() { return std::make_shared<OfflineClient>(); }

}  // namespace marlit::resolve
