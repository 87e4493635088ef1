#pragma once
// The REST client NewClient makes, for the files that define it: client.cpp (set-up and the calls
// with steps of their own), verbs.cpp (the verbs and the exchange they share) and operations.cpp
// (the operation table's runner). Nothing outside this module includes it.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/services.h"

namespace marlit::api {

enum class Verb { kGet, kPost, kDelete, kPut, kPatch };

// One row of the operation table, and the arguments of one call of it (operations.cpp).
struct OpRow;
struct OpArgs;

class PlatformClient final : public Client {
 public:
  using Value = util::json::Value;

  PlatformClient(std::shared_ptr<TokenSource> tokens, Config cfg, ClientOptions options);

  errors::Result<std::shared_ptr<const AuthToken>> FindToken(std::string_view project) override;

  errors::Status Get(const Url& url, Headers& headers, Value* result) override;
  errors::Status Post(const Url& url, Headers& headers, const Body& data, Value* result) override;
  errors::Status Delete(const Url& url, Headers& headers, Value* result) override;
  errors::Status Put(const Url& url, Headers& headers, const Body& data, Value* result) override;
  errors::Status Patch(const Url& url, Headers& headers, const Body& data, Value* result) override;
  ResponseResult GetResp(const Url& url, Headers& headers, Value* result) override;
  ResponseResult PostResp(const Url& url, Headers& headers, const Body& data,
                          Value* result) override;
  ResponseResult DeleteResp(const Url& url, Headers& headers, Value* result) override;
  ResponseResult PutResp(const Url& url, Headers& headers, const Body& data,
                         Value* result) override;
  ResponseResult PatchResp(const Url& url, Headers& headers, const Body& data,
                           Value* result) override;

#define MARLIT_API_DECLARE(shape, name, verb, service, path) \
  errors::Status name(Headers& headers, MARLIT_API_PARAMS_##shape) override;
  MARLIT_API_OPERATIONS(MARLIT_API_DECLARE)
#undef MARLIT_API_DECLARE

  errors::Result<std::string> DriverConfig(Headers& headers, std::string_view driverId,
                                           std::string_view serviceId) override;
  StatusResult FindFlowTaskById(Headers& headers, std::string_view id, Value* result) override;
  StatusResult FindProjectQuery(Headers& headers, std::chrono::milliseconds timeout,
                                const Value& query, Value* result) override;
  errors::Result<Response> DataSourceProxy(Headers& headers, std::string_view opName,
                                           const Body& data) override;

 private:
  // The URL of `service` with the path template `tmpl` ("%s" per argument in `args`, each one
  // encoded path segment) and the query parameters `params`.
  errors::Result<Url> MakeUrl(Service service, std::string_view tmpl,
                              const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& params) const;

  // The configured Timeout as the limit of one exchange.
  std::chrono::milliseconds ConfiguredLimit() const;

  // Project, token, headers and the exchange. `response` stays empty when nothing was sent.
  errors::Status Exchange(Verb verb, const Url& url, Headers& headers, const Body* data,
                          Value* result, std::optional<Response>* response);
  errors::Status Tested(Verb verb, const Url& url, Headers& headers, const Body* data,
                        Value* result);
  ResponseResult Untested(Verb verb, const Url& url, Headers& headers, const Body* data,
                          Value* result);

  errors::Status Run(const OpRow& row, Headers& headers, const OpArgs& args, Value* result);

  TokenCache tokens_;
  const Headers headers_;
  const Config cfg_;
  const ClientOptions options_;
};

}  // namespace marlit::api
