#pragma once
// The HTTP exchange under the REST client, on libcurl. Every call gets an easy handle of its own,
// so nothing (connections, cookies) is shared between calls.

#include <chrono>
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

struct HttpRequest {
  std::string_view method = {};
  std::string url = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  const std::string* body = nullptr;     // nullptr: no body
  std::chrono::milliseconds timeout{0};  // whole exchange; zero or negative: no limit
  // Filled from a 2xx answer other than 204 whose content type is JSON; XML answers (and any
  // other type) are not decoded and leave it untouched.
  util::json::Value* decode_into = nullptr;
};

inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr long kMaxRedirects = 10;

// Sends one request. `response` gets what arrived even when the exchange fails; the error is the
// transport's (or the decoder's) text.
errors::Status Perform(const HttpRequest& request, Response* response);

}  // namespace marlit::api
