// The operation table's rows as the client's methods, and the runner they share.

#include "api/answer.h"
#include "api/platform_client.h"
#include "monitor/metrics.h"
#include "util/json/json.h"

namespace marlit::api {

// One row of the table, as the runner needs it.
struct OpRow {
  Verb verb;
  Service service;
  std::string_view path;  // "%s" per path argument
  std::string_view name;  // the operation's name, the one label its metrics carry
};

// The arguments of one call, after its shape has sorted them.
struct OpArgs {
  std::vector<std::string> path = {};        // path arguments in template order
  const util::json::Value* query = nullptr;  // sent as the "query" parameter
  std::optional<bool> archive = {};          // sent as the "archive" parameter
  std::optional<Body> data = {};             // the request body
};

namespace {

// A table name that is not text, as its JSON text.
std::string PathText(const util::json::Value& v) {
  if (v.is_string()) return v.as_string();
  auto text = util::json::Marshal(v);
  return text ? std::move(text).value() : std::string();
}

}  // namespace

// Argument lists of the runner, per shape (see operations.h).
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
#define MARLIT_API_DEFINE(shape, name, verb, service, path)                          \
  errors::Status PlatformClient::name(Headers& headers, MARLIT_API_PARAMS_##shape) { \
    static constexpr OpRow kRow{Verb::verb, Service::service, path, #name};          \
    return Run(kRow, headers, MARLIT_API_ARGS_##shape, result);                      \
  }
MARLIT_API_OPERATIONS(MARLIT_API_DEFINE)
#undef MARLIT_API_DEFINE

errors::Status PlatformClient::Run(const OpRow& row, Headers& headers, const OpArgs& args,
                                   Value* result) {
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

}  // namespace marlit::api
