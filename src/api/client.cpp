#include "api/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <vector>

#include "api/call_scope.h"
#include "api/services.h"
#include "monitor/metrics.h"
#include "util/context/context.h"
#include "util/json/json.h"
#include "util/text/text.h"

namespace marlit::api {
namespace {

using util::json::Value;

enum class Verb { kGet, kPost, kDelete, kPut, kPatch };

std::string_view MethodOf(Verb v) {
  switch (v) {
    case Verb::kGet:
      return "GET";
    case Verb::kPost:
      return "POST";
    case Verb::kDelete:
      return "DELETE";
    case Verb::kPut:
      return "PUT";
    case Verb::kPatch:
      return "PATCH";
  }
  return "GET";
}

// One row of the operation table, as the generic runner needs it.
struct OpRow {
  Verb verb;
  Service service;
  std::string_view path;  // "%s" per path argument
  std::string_view name;  // the operation's name, the one label its metrics carry
};

// The arguments of one table-driven call, after the shape has sorted them.
struct OpArgs {
  std::vector<std::string> path = {};  // path arguments in template order
  const Value* query = nullptr;        // sent as the "query" parameter
  std::optional<bool> archive = {};    // sent as the "archive" parameter
  std::optional<Body> data = {};       // the request body
};

Headers::iterator FindFold(Headers& headers, std::string_view name) {
  auto exact = headers.find(std::string(name));
  if (exact != headers.end()) return exact;
  return std::find_if(headers.begin(), headers.end(),
                      [&](const auto& kv) { return util::text::EqualFold(kv.first, name); });
}

// Sets `name` to `value`, dropping entries that differ from it only in letter case, so the
// request carries the header once.
void SetFold(Headers& headers, const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const auto& kv) {
    return kv.first != name && util::text::EqualFold(kv.first, name);
  });
  headers[name] = value;
}

// Leading and trailing white space, Unicode white space included, as platform bodies may end in
// any of it.
bool SpaceAt(std::string_view s, size_t pos, size_t* len) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = u(pos);
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    *len = 1;
    return true;
  }
  if (c == 0xC2 && pos + 1 < s.size() && (u(pos + 1) == 0x85 || u(pos + 1) == 0xA0)) {
    *len = 2;
    return true;
  }
  if (pos + 2 < s.size()) {
    unsigned cp = ((c & 0x0Fu) << 12) | ((u(pos + 1) & 0x3Fu) << 6) | (u(pos + 2) & 0x3Fu);
    bool three = (c & 0xF0) == 0xE0 && (u(pos + 1) & 0xC0) == 0x80 && (u(pos + 2) & 0xC0) == 0x80;
    if (three && (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                  cp == 0x202F || cp == 0x205F || cp == 0x3000)) {
      *len = 3;
      return true;
    }
  }
  return false;
}

std::string TrimSpace(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && SpaceAt(s, 0, &len)) s.remove_prefix(len);
  while (!s.empty()) {
    bool trimmed = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (SpaceAt(s, s.size() - n, &len) && len == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  return std::string(s);
}

errors::Status FromStatus(const Response& r) {
  if (r.status_code >= 200 && r.status_code <= 204) return errors::Ok();
  return errors::New(TrimSpace(r.body));
}

std::vector<std::pair<std::string, std::string>> ToList(const Headers& headers) {
  return {headers.begin(), headers.end()};
}

std::chrono::milliseconds SecondsLimit(std::int64_t seconds) {
  constexpr std::int64_t kMaxSeconds = std::int64_t{1} << 40;  // far beyond any real limit
  if (seconds <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::min(seconds, kMaxSeconds) * 1000);
}

// A table name that is not text, as its JSON text.
std::string PathText(const Value& v) {
  if (v.is_string()) return v.as_string();
  auto text = util::json::Marshal(v);
  return text ? std::move(text).value() : std::string();
}

errors::Status DecodeText(const Value& v, const char* key, std::string* out) {
  if (v.is_null()) return errors::Ok();
  if (!v.is_string()) {
    return errors::Error(fmt::format("cannot unmarshal {} into AuthToken.{} of type string",
                                     util::json::KindWord(v), key));
  }
  *out = v.as_string();
  return errors::Ok();
}

errors::Status DecodeInt(const Value& v, const char* key, std::int64_t* out) {
  if (v.is_null()) return errors::Ok();
  auto wrong = [&](const std::string& what) {
    return errors::Error(
        fmt::format("cannot unmarshal {} into AuthToken.{} of type int64", what, key));
  };
  if (v.kind() == util::json::Kind::kInt) {
    *out = v.as_int();
    return errors::Ok();
  }
  if (!v.is_number()) return wrong(std::string(util::json::KindWord(v)));
  const std::string& lit = v.as_number().literal;
  if (!lit.empty()) {
    std::int64_t parsed = 0;
    auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), parsed);
    if (ec != std::errc() || end != lit.data() + lit.size()) return wrong("number " + lit);
    *out = parsed;
    return errors::Ok();
  }
  double d = v.as_double();
  if (d != static_cast<double>(static_cast<std::int64_t>(d)) || d >= 9.3e18 || d <= -9.3e18) {
    return wrong(fmt::format("number {}", d));
  }
  *out = static_cast<std::int64_t>(d);
  return errors::Ok();
}

// Keys match without regard to letter case; other keys are ignored; null leaves members empty.
errors::Result<AuthToken> DecodeToken(std::string_view text) {
  auto parsed = util::json::Parse(text);
  if (!parsed) return std::move(parsed).error();
  const Value& v = parsed.value();
  AuthToken t;
  if (v.is_null()) return t;
  if (!v.is_object()) {
    return errors::Error(
        fmt::format("cannot unmarshal {} into AuthToken", util::json::KindWord(v)));
  }
  std::optional<errors::Error> first;
  for (const auto& [key, member] : v.as_object()) {
    errors::Status st;
    if (util::text::EqualFold(key, "tokenType")) {
      st = DecodeText(member, "tokenType", &t.TokenType);
    } else if (util::text::EqualFold(key, "expiresAt")) {
      st = DecodeInt(member, "expiresAt", &t.ExpiresAt);
    } else if (util::text::EqualFold(key, "accessToken")) {
      st = DecodeText(member, "accessToken", &t.AccessToken);
    }
    if (!st && !first) first = st.error();
  }
  if (first) return *first;
  return t;
}

bool Fresh(const AuthToken& t, std::int64_t now) {
  return static_cast<__int128>(now) <= static_cast<__int128>(t.ExpiresAt) - kTokenMarginSeconds;
}

}  // namespace

errors::Result<std::optional<std::string>> Body::Encode() const {
  if (value_ == nullptr) return std::optional<std::string>(std::string(raw_));
  if (value_->is_null()) return std::optional<std::string>();
  if (value_->is_string()) return std::optional<std::string>(value_->as_string());
  auto text = util::json::Marshal(*value_);
  if (!text) return std::move(text).error();
  return std::optional<std::string>(std::move(text).value());
}

Config WithDefaults(Config cfg) {
  if (cfg.Schema.empty()) cfg.Schema = kDefaultSchema;
  if (cfg.Timeout == 0) cfg.Timeout = kDefaultTimeoutSeconds;
  return cfg;
}

class client final : public Client {
 public:
  client(std::shared_ptr<TokenSource> cli, Config cfg, ClientOptions options)
      : cli_(std::move(cli)),
        headers_{{"Content-Type", "application/json"}, {"Request-Type", "service"}},
        cfg_(WithDefaults(std::move(cfg))),
        options_(std::move(options)) {}

  errors::Result<std::shared_ptr<const AuthToken>> FindToken(std::string_view project) override {
    // Held for the whole lookup, the cache exchange included: one reload at a time.
    std::lock_guard lock(mu_);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(options_.now().time_since_epoch()).count();
    auto it = tokens_.find(project);
    if (it != tokens_.end() && Fresh(*it->second, now)) return it->second;
    // Only the cache client's own limits bound the lookup, unless the call is scoped.
    const util::Context* scope = CallScope::Current();
    auto raw =
        cli_->HGet(scope != nullptr ? *scope : util::Context::Background(), kTokenHash, project);
    if (!raw) {
      if (raw.error().Is(errors::Code::kRedisNil)) return std::move(raw).error();
      // The code stays, so a call cut by its context is known as such.
      return errors::Error(fmt::format("token查询错误: {}", raw.error().message()),
                           raw.error().code());
    }
    auto decoded = DecodeToken(raw.value());
    if (!decoded) return errors::Error(fmt::format("token解析错误: {}", decoded.error().message()));
    auto token = std::make_shared<const AuthToken>(std::move(decoded).value());
    tokens_.insert_or_assign(std::string(project), token);
    return token;
  }

  errors::Status Get(const Url& url, Headers& headers, Value* result) override {
    return Tested(Verb::kGet, url, headers, nullptr, result);
  }
  errors::Status Post(const Url& url, Headers& headers, const Body& data, Value* result) override {
    return Tested(Verb::kPost, url, headers, &data, result);
  }
  errors::Status Delete(const Url& url, Headers& headers, Value* result) override {
    return Tested(Verb::kDelete, url, headers, nullptr, result);
  }
  errors::Status Put(const Url& url, Headers& headers, const Body& data, Value* result) override {
    return Tested(Verb::kPut, url, headers, &data, result);
  }
  errors::Status Patch(const Url& url, Headers& headers, const Body& data, Value* result) override {
    return Tested(Verb::kPatch, url, headers, &data, result);
  }
  ResponseResult GetResp(const Url& url, Headers& headers, Value* result) override {
    return Untested(Verb::kGet, url, headers, nullptr, result);
  }
  ResponseResult PostResp(const Url& url, Headers& headers, const Body& data,
                          Value* result) override {
    return Untested(Verb::kPost, url, headers, &data, result);
  }
  ResponseResult DeleteResp(const Url& url, Headers& headers, Value* result) override {
    return Untested(Verb::kDelete, url, headers, nullptr, result);
  }
  ResponseResult PutResp(const Url& url, Headers& headers, const Body& data,
                         Value* result) override {
    return Untested(Verb::kPut, url, headers, &data, result);
  }
  ResponseResult PatchResp(const Url& url, Headers& headers, const Body& data,
                           Value* result) override {
    return Untested(Verb::kPatch, url, headers, &data, result);
  }

// Argument lists of the generic runner, per shape (see operations.h).
// clang-format off
#define MARLIT_API_ARGS_Q   OpArgs{.query = &query}
#define MARLIT_API_ARGS_QB  OpArgs{.data = Body(query)}
#define MARLIT_API_ARGS_I   OpArgs{.path = {std::string(id)}}
#define MARLIT_API_ARGS_D   OpArgs{.data = data}
#define MARLIT_API_ARGS_ID  OpArgs{.path = {std::string(id)}, .data = data}
#define MARLIT_API_ARGS_AQ  OpArgs{.query = &query, .archive = archive}
#define MARLIT_API_ARGS_IA  OpArgs{.path = {std::string(id)}, .archive = archive}
#define MARLIT_API_ARGS_DA  OpArgs{.archive = archive, .data = data}
#define MARLIT_API_ARGS_IAD OpArgs{.path = {std::string(id)}, .archive = archive, .data = data}
#define MARLIT_API_ARGS_TQ  OpArgs{.path = {std::string(tableName)}, .query = &query}
#define MARLIT_API_ARGS_TD  OpArgs{.path = {std::string(tableName)}, .data = data}
#define MARLIT_API_ARGS_TI  OpArgs{.path = {std::string(tableName), std::string(id)}}
#define MARLIT_API_ARGS_TV  OpArgs{.path = {PathText(tableName)}}
#define MARLIT_API_ARGS_TID OpArgs{.path = {std::string(tableName), std::string(id)}, .data = data}
#define MARLIT_API_ARGS_TQD OpArgs{.path = {std::string(tableName)}, .query = &query, .data = data}
// clang-format on
#define MARLIT_API_DEFINE(shape, name, verb, service, path)                   \
  errors::Status name(Headers& headers, MARLIT_API_PARAMS_##shape) override { \
    static constexpr OpRow kRow{Verb::verb, Service::service, path, #name};   \
    return Run(kRow, headers, MARLIT_API_ARGS_##shape, result);               \
  }
  MARLIT_API_OPERATIONS(MARLIT_API_DEFINE)
#undef MARLIT_API_DEFINE

  errors::Result<std::string> DriverConfig(Headers& headers, std::string_view driverId,
                                           std::string_view serviceId) override {
    auto url = MakeUrl(Service::kDriver, "driver/driver/%s/%s/config",
                       {std::string(driverId), std::string(serviceId)}, {});
    if (!url) return std::move(url).error();
    auto token = FindToken(ProjectOf(headers));
    if (!token) return std::move(token).error();
    // Unlike the verbs, the client's defaults win over the caller's values here.
    for (const auto& [k, v] : headers_) SetFold(headers, k, v);
    SetFold(headers, "Authorization", token.value()->Authorization());
    Response resp;
    auto st = Perform({.method = "GET",
                       .url = url->String(),
                       .headers = ToList(headers),
                       .timeout = SecondsLimit(cfg_.Timeout),
                       .max_answer_bytes = options_.max_answer_bytes},
                      &resp);
    if (!st) return std::move(st).error();
    if (resp.status_code == 200) return std::move(resp.body);
    return errors::New(fmt::format("请求状态:{},响应:{}", resp.status_code, TrimSpace(resp.body)));
  }

  StatusResult FindFlowTaskById(Headers& headers, std::string_view id, Value* result) override {
    constexpr int kBeforeAnswer = 400;
    auto url = MakeUrl(Service::kFlow, "flow/flowTask/%s", {std::string(id)}, {});
    if (!url) return {kBeforeAnswer, std::move(url).error()};
    std::optional<Response> resp;
    auto st = Exchange(Verb::kGet, *url, headers, nullptr, result, &resp);
    if (!st) return {kBeforeAnswer, std::move(st)};
    int code = static_cast<int>(resp->status_code);
    return {code, FromStatus(*resp)};
  }

  StatusResult FindProjectQuery(Headers& headers, std::chrono::milliseconds timeout,
                                const Value& query, Value* result) override {
    constexpr int kBeforeAnswer = 400;
    constexpr int kExchangeFailed = 500;
    auto text = util::json::Marshal(query);
    if (!text) return {kBeforeAnswer, std::move(text).error()};
    auto url = MakeUrl(Service::kProject, "spm/project", {}, {{"query", text.value()}});
    if (!url) return {kBeforeAnswer, std::move(url).error()};
    auto token = FindToken(kBaseTokenProject);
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
                       .timeout = timeout.count() > 0 ? timeout : SecondsLimit(cfg_.Timeout),
                       .max_answer_bytes = options_.max_answer_bytes,
                       .decode_into = result},
                      &resp);
    if (!st) return {kExchangeFailed, std::move(st)};
    int code = static_cast<int>(resp.status_code);
    if (code == 200) return {200, errors::Ok()};
    return {code, errors::New(TrimSpace(resp.body))};
  }

  errors::Result<Response> DataSourceProxy(Headers& headers, std::string_view opName,
                                           const Body& data) override {
    auto url = MakeUrl(Service::kDataSource, "/ds/p/%s", {std::string(opName)}, {});
    if (!url) return std::move(url).error();
    auto token = FindToken(ProjectOf(headers));
    if (!token) return std::move(token).error();
    SetFold(headers, "Authorization", token.value()->Authorization());
    AddDefaults(headers);
    auto body = data.Encode();
    if (!body) return std::move(body).error();
    Response resp;
    auto st = Perform({.method = "POST",
                       .url = url->String(),
                       .headers = ToList(headers),
                       .body = body->has_value() ? &**body : nullptr,
                       .timeout = SecondsLimit(cfg_.Timeout),
                       .max_answer_bytes = options_.max_answer_bytes},
                      &resp);
    if (!st) return std::move(st).error();
    if (resp.status_code < 400) return resp;
    return errors::New(TrimSpace(resp.body));
  }

 private:
  // The project key of a call; a call that names none is made for "default" and says so.
  static std::string ProjectOf(Headers& headers) {
    auto it = FindFold(headers, "x-request-project");
    if (it != headers.end()) return it->second;
    headers.emplace("x-request-project", kDefaultProject);
    return std::string(kDefaultProject);
  }

  // The client's defaults, where the caller gave no header of that name.
  void AddDefaults(Headers& headers) const {
    for (const auto& [k, v] : headers_) {
      if (FindFold(headers, k) == headers.end()) headers.emplace(k, v);
    }
  }

  errors::Result<Url> MakeUrl(Service service, std::string_view tmpl,
                              const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& params) const {
    Url url;
    url.scheme = cfg_.Schema;
    url.host = cfg_.Host.empty() ? std::string(DefaultHost(service)) : cfg_.Host;
    size_t next = 0;
    for (size_t i = 0; i < tmpl.size(); ++i) {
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

  errors::Status Run(const OpRow& row, Headers& headers, const OpArgs& args, Value* result) {
    std::map<std::string, std::string> params;
    if (args.query != nullptr) {
      auto text = util::json::Marshal(*args.query);
      if (!text) return std::move(text).error();
      params.emplace("query", std::move(text).value());
    }
    if (args.archive) params.emplace("archive", *args.archive ? "true" : "false");
    auto url = MakeUrl(row.service, row.path, args.path, params);
    if (!url) return std::move(url).error();
    const auto started = monitor::Clock::now();
    std::optional<Response> resp;
    auto st = Exchange(row.verb, *url, headers, args.data ? &*args.data : nullptr, result, &resp);
    // Counted only when a request went out (not when, say, the token was missing).
    if (resp) monitor::PlatformRequest(row.name, static_cast<int>(resp->status_code), started);
    if (!st) return st;
    return FromStatus(*resp);
  }

  // Project, token, headers and the exchange. `response` stays empty when nothing was sent.
  errors::Status Exchange(Verb verb, const Url& url, Headers& headers, const Body* data,
                          Value* result, std::optional<Response>* response) {
    auto token = FindToken(ProjectOf(headers));
    if (!token) return std::move(token).error();
    AddDefaults(headers);
    SetFold(headers, "Authorization", token.value()->Authorization());
    std::optional<std::string> body;
    if (data != nullptr) {
      auto encoded = data->Encode();
      if (!encoded) return std::move(encoded).error();
      body = std::move(encoded).value();
    }
    response->emplace();
    return Perform({.method = MethodOf(verb),
                    .url = url.String(),
                    .headers = ToList(headers),
                    .body = body ? &*body : nullptr,
                    .timeout = SecondsLimit(cfg_.Timeout),
                    .max_answer_bytes = options_.max_answer_bytes,
                    .decode_into = result},
                   &**response);
  }

  errors::Status Tested(Verb verb, const Url& url, Headers& headers, const Body* data,
                        Value* result) {
    std::optional<Response> resp;
    auto st = Exchange(verb, url, headers, data, result, &resp);
    if (!st) return st;
    return FromStatus(*resp);
  }

  ResponseResult Untested(Verb verb, const Url& url, Headers& headers, const Body* data,
                          Value* result) {
    ResponseResult out;
    out.error = Exchange(verb, url, headers, data, result, &out.response);
    return out;
  }

  std::mutex mu_;
  const std::shared_ptr<TokenSource> cli_;
  const Headers headers_;
  const Config cfg_;
  const ClientOptions options_;
  std::map<std::string, std::shared_ptr<const AuthToken>, std::less<>> tokens_;
};

std::shared_ptr<Client> NewClient(std::shared_ptr<TokenSource> tokens, Config cfg,
                                  ClientOptions options) {
  return std::make_shared<client>(std::move(tokens), std::move(cfg), std::move(options));
}

}  // namespace marlit::api
