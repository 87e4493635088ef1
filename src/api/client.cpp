// The client's set-up and the calls with steps of their own; the verbs are in verbs.cpp, the
// operation table's runner in operations.cpp.

#include "api/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "api/answer.h"
#include "api/platform_client.h"
#include "util/json/json.h"

namespace marlit::api {
namespace {

// Zero or less gives zero, which Perform takes as no limit of the call's own. The cap keeps the
// multiplication in range: 2^40 seconds times 1000 is about 1.1e15 ms, well inside 64 bits.
std::chrono::milliseconds SecondsLimit(std::int64_t seconds) {
  constexpr std::int64_t kMaxSeconds = std::int64_t{1} << 40;  // far beyond any real limit
  if (seconds <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::min(seconds, kMaxSeconds) * 1000);
}

}  // namespace

Config WithDefaults(Config cfg) {
  if (cfg.Schema.empty()) cfg.Schema = kDefaultSchema;
  // Only 0 is replaced: a negative Timeout stays, and SecondsLimit later turns it into no limit.
  if (cfg.Timeout == 0) cfg.Timeout = kDefaultTimeoutSeconds;
  return cfg;
}

std::shared_ptr<Client> NewClient(std::shared_ptr<TokenSource> tokens, Config cfg,
                                  ClientOptions options) {
  return std::make_shared<PlatformClient>(std::move(tokens), std::move(cfg), std::move(options));
}

// Members are initialised in the order the class declares them, so tokens_ has to be declared
// before options_: it reads options.now, which the move into options_ may leave empty.
PlatformClient::PlatformClient(std::shared_ptr<TokenSource> tokens, Config cfg,
                               ClientOptions options)
    : tokens_(std::move(tokens), options.now),
      headers_{{"Content-Type", "application/json"}, {"Request-Type", "service"}},
      cfg_(WithDefaults(std::move(cfg))),
      options_(std::move(options)) {}

errors::Result<std::shared_ptr<const AuthToken>> PlatformClient::FindToken(
    std::string_view project) {
  return tokens_.Find(project);
}

// Fills each %s of the template with the next argument, building the plain path and its escaped
// form side by side: "flow/flowTask/%s" with "42" gives the path "flow/flowTask/42". A %s with no
// argument left stays as text, arguments left over are ignored, and one that cannot be escaped
// fails the whole URL.
errors::Result<Url> PlatformClient::MakeUrl(
    Service service, std::string_view tmpl, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& params) const {
  Url url;
  url.scheme = cfg_.Schema;
  url.host = cfg_.Host.empty() ? std::string(DefaultHost(service)) : cfg_.Host;
  size_t length = tmpl.size();
  for (const auto& arg : args) length += arg.size();
  url.path.reserve(length);
  url.raw_path.reserve(length);
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // Only the template is scanned, so a "%s" inside an argument is copied as it is and never
    // takes the next argument.
    if (tmpl.compare(i, 2, "%s") == 0 && next < args.size()) {
      auto seg = EscapePathSegment(args[next]);
      if (!seg) return std::move(seg).error();
      url.path += args[next++];
      url.raw_path += seg.value();
      ++i;
    } else {
      url.path.push_back(tmpl[i]);
      url.raw_path.push_back(tmpl[i]);
    }
  }
  url.raw_query = FormEncode(params);
  return url;
}

std::chrono::milliseconds PlatformClient::ConfiguredLimit() const {
  return SecondsLimit(cfg_.Timeout);
}

errors::Result<std::string> PlatformClient::DriverConfig(Headers& headers,
                                                         std::string_view driverId,
                                                         std::string_view serviceId) {
  auto url = MakeUrl(Service::kDriver, "driver/driver/%s/%s/config",
                     {std::string(driverId), std::string(serviceId)}, {});
  if (!url) return std::move(url).error();
  // ProjectOf may add the default project to headers, so the token and the request sent name the
  // same project.
  auto token = FindToken(ProjectOf(headers));
  if (!token) return std::move(token).error();
  // Unlike the verbs, the client's defaults win over the caller's values here.
  for (const auto& [k, v] : headers_) SetFold(headers, k, v);
  SetFold(headers, "Authorization", token.value()->Authorization());
  Response resp;
  auto st = Perform({.method = "GET",
                     .url = url->String(),
                     .headers = ToList(headers),
                     .timeout = ConfiguredLimit(),
                     .max_answer_bytes = options_.max_answer_bytes},
                    &resp);
  if (!st) return std::move(st).error();
  // Only 200 counts, unlike the verbs' 200..204: a 204 with no body comes back as the error
  // "请求状态:204,响应:".
  if (resp.status_code == 200) return std::move(resp.body);
  return errors::New(fmt::format("请求状态:{},响应:{}", resp.status_code, TrimSpace(resp.body)));
}

StatusResult PlatformClient::FindFlowTaskById(Headers& headers, std::string_view id,
                                              Value* result) {
  constexpr int kBeforeAnswer = 400;
  auto url = MakeUrl(Service::kFlow, "flow/flowTask/%s", {std::string(id)}, {});
  if (!url) return {kBeforeAnswer, std::move(url).error()};
  std::optional<Response> resp;
  auto st = Exchange(Verb::kGet, *url, headers, nullptr, result, &resp);
  // Any failure of the exchange is reported as 400. Past this line resp is dereferenced unchecked,
  // which relies on Exchange filling it whenever it succeeds.
  if (!st) return {kBeforeAnswer, std::move(st)};
  int code = static_cast<int>(resp->status_code);
  return {code, FromStatus(*resp)};
}

StatusResult PlatformClient::FindProjectQuery(Headers& headers, std::chrono::milliseconds timeout,
                                              const Value& query, Value* result) {
  constexpr int kBeforeAnswer = 400;
  constexpr int kExchangeFailed = 500;
  // Encoded before the token is looked up, so a query that cannot be encoded gives 400 even where
  // a missing token would have given 200.
  auto text = util::json::Marshal(query);
  if (!text) return {kBeforeAnswer, std::move(text).error()};
  auto url = MakeUrl(Service::kProject, "spm/project", {}, {{"query", text.value()}});
  if (!url) return {kBeforeAnswer, std::move(url).error()};
  auto token = FindToken(kBaseTokenProject);
  // With no token, result stays untouched, so code 200 alone does not tell the caller that an
  // answer arrived.
  if (!token) {
    // Without a directory token there is nothing to ask; the caller carries on.
    if (token.error().Is(errors::Code::kRedisNil)) return {200, errors::Ok()};
    return {kBeforeAnswer, std::move(token).error()};
  }
  SetFold(headers, "Authorization", token.value()->Authorization());
  Response resp;
  // A call without a limit of its own gets the configured one.
  auto st = Perform({.method = "GET",
                     .url = url->String(),
                     .headers = ToList(headers),
                     .timeout = timeout.count() > 0 ? timeout : ConfiguredLimit(),
                     .max_answer_bytes = options_.max_answer_bytes,
                     .decode_into = result},
                    &resp);
  // 500 also covers an answer that arrived but whose JSON would not parse, since Perform decodes
  // it before returning.
  if (!st) return {kExchangeFailed, std::move(st)};
  int code = static_cast<int>(resp.status_code);
  // Any other status is an error, even 201, for which result may already be filled.
  if (code == 200) return {200, errors::Ok()};
  return {code, errors::New(TrimSpace(resp.body))};
}

errors::Result<Response> PlatformClient::DataSourceProxy(Headers& headers, std::string_view opName,
                                                         const Body& data) {
  auto url = MakeUrl(Service::kDataSource, "/ds/p/%s", {std::string(opName)}, {});
  if (!url) return std::move(url).error();
  auto token = FindToken(ProjectOf(headers));
  if (!token) return std::move(token).error();
  SetFold(headers, "Authorization", token.value()->Authorization());
  AddMissing(headers, headers_);
  // The encoded text has to live until Perform returns, which gets only a pointer to it. A null
  // value yields no text, and the pointer is then null.
  auto body = data.Encode();
  if (!body) return std::move(body).error();
  Response resp;
  auto st = Perform({.method = "POST",
                     .url = url->String(),
                     .headers = ToList(headers),
                     .body = body->has_value() ? &**body : nullptr,
                     .timeout = ConfiguredLimit(),
                     .max_answer_bytes = options_.max_answer_bytes},
                    &resp);
  if (!st) return std::move(st).error();
  // Redirect statuses still count as a response: a 304 is returned whole, while a 404 with the
  // body " no such op\n" becomes the error "no such op".
  if (resp.status_code < 400) return resp;
  return errors::New(TrimSpace(resp.body));
}

}  // namespace marlit::api
