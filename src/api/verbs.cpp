// The ten verbs and the exchange that they and the operations share.

#include "api/answer.h"
#include "api/platform_client.h"
#include "util/json/json.h"

namespace marlit::api {
namespace {

// The switch has no default, so a compiler that checks enum switches can point out a verb added
// without its method name. The return after it serves only values outside the enumerators.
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

}  // namespace

// The address is the signal, not the content: passing this pointer as result asks for the answer
// to be checked as JSON but not decoded. Each thread has its own object, so the pointer must be
// obtained on the thread that makes the call.
util::json::Value* UnreadAnswer() {
  thread_local util::json::Value unread;
  return &unread;
}

// An empty optional means that no body is sent, which differs from an empty body. Raw data is
// passed on as it is, even when empty; a JSON null gives no body; a JSON string is sent as its
// bare text without quotes, so "abc" goes out as three bytes; other values are marshalled.
errors::Result<std::optional<std::string>> Body::Encode() const {
  if (value_ == nullptr) return std::optional<std::string>(std::string(raw_));
  if (value_->is_null()) return std::optional<std::string>();
  if (value_->is_string()) return std::optional<std::string>(value_->as_string());
  auto text = util::json::Marshal(*value_);
  if (!text) return std::move(text).error();
  return std::optional<std::string>(std::move(text).value());
}

// The verbs of this group turn an unsuccessful status into an error through Tested. Those without
// a data parameter pass nullptr, so no body is encoded.
errors::Status PlatformClient::Get(const Url& url, Headers& headers, Value* result) {
  return Tested(Verb::kGet, url, headers, nullptr, result);
}
errors::Status PlatformClient::Post(const Url& url, Headers& headers, const Body& data,
                                    Value* result) {
  return Tested(Verb::kPost, url, headers, &data, result);
}
errors::Status PlatformClient::Delete(const Url& url, Headers& headers, Value* result) {
  return Tested(Verb::kDelete, url, headers, nullptr, result);
}
errors::Status PlatformClient::Put(const Url& url, Headers& headers, const Body& data,
                                   Value* result) {
  return Tested(Verb::kPut, url, headers, &data, result);
}
errors::Status PlatformClient::Patch(const Url& url, Headers& headers, const Body& data,
                                     Value* result) {
  return Tested(Verb::kPatch, url, headers, &data, result);
}
// The Resp verbs go through Untested, which leaves the status for the caller to judge and hands
// back the response beside any error of the exchange.
ResponseResult PlatformClient::GetResp(const Url& url, Headers& headers, Value* result) {
  return Untested(Verb::kGet, url, headers, nullptr, result);
}
ResponseResult PlatformClient::PostResp(const Url& url, Headers& headers, const Body& data,
                                        Value* result) {
  return Untested(Verb::kPost, url, headers, &data, result);
}
ResponseResult PlatformClient::DeleteResp(const Url& url, Headers& headers, Value* result) {
  return Untested(Verb::kDelete, url, headers, nullptr, result);
}
ResponseResult PlatformClient::PutResp(const Url& url, Headers& headers, const Body& data,
                                       Value* result) {
  return Untested(Verb::kPut, url, headers, &data, result);
}
ResponseResult PlatformClient::PatchResp(const Url& url, Headers& headers, const Body& data,
                                         Value* result) {
  return Untested(Verb::kPatch, url, headers, &data, result);
}

errors::Status PlatformClient::Exchange(Verb verb, const Url& url, Headers& headers,
                                        const Body* data, Value* result,
                                        std::optional<Response>* response) {
  // The project is read from the caller's headers before the client's own are merged in. A failed
  // token lookup ends the call with the headers and the response still untouched.
  auto token = FindToken(ProjectOf(headers));
  if (!token) return std::move(token).error();
  AddMissing(headers, headers_);
  // Set after the merge, so that the project's token has the last word on this header. The headers
  // are the caller's own object, so what is added here stays in it after the call.
  SetFold(headers, "Authorization", token.value()->Authorization());
  std::optional<std::string> body;
  if (data != nullptr) {
    auto encoded = data->Encode();
    if (!encoded) return std::move(encoded).error();
    body = std::move(encoded).value();
  }
  // Filled only once the token and the body are ready: a response that is still empty tells the
  // caller that nothing was sent.
  response->emplace();
  // A null result is a third case: the answer is then neither decoded nor checked as JSON.
  const bool unread = result != nullptr && result == UnreadAnswer();
  // The body is passed as a pointer to the local optional, which stays alive until Perform
  // returns.
  return Perform({.method = MethodOf(verb),
                  .url = url.String(),
                  .headers = ToList(headers),
                  .body = body ? &*body : nullptr,
                  .timeout = ConfiguredLimit(),
                  .max_answer_bytes = options_.max_answer_bytes,
                  .decode_into = unread ? nullptr : result,
                  .check_json = unread},
                 &**response);
}

errors::Status PlatformClient::Tested(Verb verb, const Url& url, Headers& headers, const Body* data,
                                      Value* result) {
  std::optional<Response> resp;
  auto st = Exchange(verb, url, headers, data, result, &resp);
  if (!st) return st;
  // The dereference relies on Exchange having filled the response on each path that succeeds.
  return FromStatus(*resp);
}

ResponseResult PlatformClient::Untested(Verb verb, const Url& url, Headers& headers,
                                        const Body* data, Value* result) {
  ResponseResult out;
  // The response is written straight into the returned record, so it is kept even when the
  // exchange fails after it was created.
  out.error = Exchange(verb, url, headers, data, result, &out.response);
  return out;
}

}  // namespace marlit::api
