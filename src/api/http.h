#pragma once
// The HTTP exchange under the REST client, on libcurl. Each thread keeps one handle and its
// connections alive between calls (reset before every call, so no cookie or other HTTP state
// passes from one call to the next); TLS sessions are shared by all threads. A kept connection
// the server closed is replaced; a request other than GET or HEAD that may have reached the
// server is never sent a second time. A call honours the context of the innermost CallScope.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "util/json/value.h"

namespace marlit::api {

// Initialises libcurl for the process. The entry point calls it once before starting threads;
// later calls do nothing and return the first outcome.
errors::Status GlobalInit();

struct Response {
  long status_code = 0;                                      // 0 when no answer arrived
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, in order
  std::string body;

  // The first value of the header `name` (any letter case), or nullptr.
  const std::string* Header(std::string_view name) const;
};

// Media types whose answers are decoded as JSON: application/ or text/ with the subtype json,
// *+json or json-*, then nothing or ";" and parameters; any letter case.
bool IsJsonContentType(std::string_view content_type);

inline constexpr std::chrono::seconds kConnectTimeout{30};
// Within the connect limit, on https connections.
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{10};
inline constexpr long kMaxRedirects = 10;
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;

struct HttpRequest {
  std::string_view method = {};
  std::string url = {};
  // Views that stay valid for the call.
  std::vector<std::pair<std::string_view, std::string_view>> headers = {};
  const std::string* body = nullptr;     // nullptr: no body
  std::chrono::milliseconds timeout{0};  // whole exchange; zero or negative: no limit
  std::size_t max_answer_bytes = 0;      // headers and body of the answer; 0: kMaxAnswerBytes
  std::chrono::milliseconds tls_handshake_timeout = kTlsHandshakeTimeout;
  // Filled from a 2xx answer other than 204 whose content type is JSON; XML answers (and any
  // other type) are not decoded and leave it untouched.
  util::json::Value* decode_into = nullptr;
  // Without decode_into: the same answers are checked the same way (and fail the call with the
  // same error), but nothing is built or kept.
  bool check_json = false;
};

// Sends one request. `response` gets what arrived even when the exchange fails (its body is
// dropped when the answer went over the cap); the error is the transport's (or the decoder's)
// text. A call cut by its scope's context fails with
// `<METHOD> "<url>": call cut off: <the context's error>`, carrying the context's code.
errors::Status Perform(const HttpRequest& request, Response* response);

}  // namespace marlit::api
