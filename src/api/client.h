#pragma once
// The platform REST client: the access token of each project (kept from the shared cache), the
// ten request verbs, and one typed operation per action on each platform resource.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/config.h"
#include "api/headers.h"
#include "api/http.h"
#include "api/operations.h"
#include "api/query_option.h"
#include "api/token.h"
#include "api/token_source.h"
#include "api/url.h"
#include "errors/error.h"
#include "util/json/value.h"

namespace marlit::api {

// A request body, viewed for the duration of one call: a JSON value (objects, lists and other
// values encoded with the codec; a text value sent as its bytes; null sends no body), or bytes
// sent unchanged.
class Body {
 public:
  Body(const util::json::Value& value) : value_(&value) {}  // NOLINT: implicit by design
  static Body Raw(std::string_view bytes) { return Body(bytes); }

  // The bytes to send, or nothing for a null value.
  errors::Result<std::optional<std::string>> Encode() const;

 private:
  explicit Body(std::string_view raw) : raw_(raw) {}
  const util::json::Value* value_ = nullptr;
  std::string_view raw_;
};

// The result for a call whose answer the caller never reads: the answer is only checked, so the
// call fails on the same answers with the same error as with a value to fill, and nothing is
// built. Each thread has its own, which a client other than the platform's may fill.
util::json::Value* UnreadAnswer();

// What a twin verb hands back: the response as far as it arrived (absent when nothing was sent)
// and the exchange's error, both as they came; the status is not tested.
struct ResponseResult {
  std::optional<Response> response;
  errors::Status error;
};

// A status code reported beside an error (both are meaningful).
struct StatusResult {
  int code = 0;
  errors::Status error;
};

class Client {
 public:
  virtual ~Client() = default;

  virtual errors::Result<std::shared_ptr<const AuthToken>> FindToken(std::string_view project) = 0;

  // Status-testing verbs: 200..204 is success; otherwise the error text is the trimmed body.
  virtual errors::Status Get(const Url& url, Headers& headers, util::json::Value* result) = 0;
  virtual errors::Status Post(const Url& url, Headers& headers, const Body& data,
                              util::json::Value* result) = 0;
  virtual errors::Status Delete(const Url& url, Headers& headers, util::json::Value* result) = 0;
  virtual errors::Status Put(const Url& url, Headers& headers, const Body& data,
                             util::json::Value* result) = 0;
  virtual errors::Status Patch(const Url& url, Headers& headers, const Body& data,
                               util::json::Value* result) = 0;
  // Their twins hand back the response whatever its status.
  virtual ResponseResult GetResp(const Url& url, Headers& headers, util::json::Value* result) = 0;
  virtual ResponseResult PostResp(const Url& url, Headers& headers, const Body& data,
                                  util::json::Value* result) = 0;
  virtual ResponseResult DeleteResp(const Url& url, Headers& headers,
                                    util::json::Value* result) = 0;
  virtual ResponseResult PutResp(const Url& url, Headers& headers, const Body& data,
                                 util::json::Value* result) = 0;
  virtual ResponseResult PatchResp(const Url& url, Headers& headers, const Body& data,
                                   util::json::Value* result) = 0;

#define MARLIT_API_DECLARE(shape, name, verb, service, path) \
  virtual errors::Status name(Headers& headers, MARLIT_API_PARAMS_##shape) = 0;
  MARLIT_API_OPERATIONS(MARLIT_API_DECLARE)
#undef MARLIT_API_DECLARE

  // GET driver/driver/{driverId}/{serviceId}/config: the body on status 200, otherwise
  // "请求状态:{status},响应:{body}".
  virtual errors::Result<std::string> DriverConfig(Headers& headers, std::string_view driverId,
                                                   std::string_view serviceId) = 0;
  // GET flow/flowTask/{id}: code 400 with the error before an answer, else the answer's status.
  virtual StatusResult FindFlowTaskById(Headers& headers, std::string_view id,
                                        util::json::Value* result) = 0;
  // GET spm/project with the "baseToken" token; no such token: code 200 and nothing sent.
  // `timeout` bounds the whole exchange (zero or negative: the configured Timeout).
  virtual StatusResult FindProjectQuery(Headers& headers, std::chrono::milliseconds timeout,
                                        const util::json::Value& query,
                                        util::json::Value* result) = 0;
  // POST /ds/p/{opName}, bounded by the configured Timeout like the verbs: the response below
  // status 400, otherwise the trimmed body as the error.
  virtual errors::Result<Response> DataSourceProxy(Headers& headers, std::string_view opName,
                                                   const Body& data) = 0;
};

struct ClientOptions {
  // The clock that decides whether a kept token is still fresh.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // A platform answer (headers and body) larger than this fails its call; 0: kMaxAnswerBytes.
  std::size_t max_answer_bytes = kMaxAnswerBytes;
};

// Applies the defaults (Schema "" -> "http", Timeout 0 -> 60 s; Host stays) and makes the client.
// Opens nothing; `tokens` is only asked for tokens.
std::shared_ptr<Client> NewClient(std::shared_ptr<TokenSource> tokens, Config cfg,
                                  ClientOptions options = {});

// The configuration the client works with after the defaults.
Config WithDefaults(Config cfg);

inline constexpr std::string_view kDefaultSchema = "http";
inline constexpr std::int64_t kDefaultTimeoutSeconds = 60;

}  // namespace marlit::api
