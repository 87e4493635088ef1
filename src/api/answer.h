#pragma once
// What a platform answer means to its caller when its status is not a success.

#include <string>
#include <string_view>

#include "api/http.h"
#include "errors/error.h"

namespace marlit::api {

// `s` without leading and trailing white space, Unicode white space included, as platform bodies
// may end in any of it.
std::string TrimSpace(std::string_view s);

// Success for a status of 200..204; otherwise an error whose text is the trimmed body.
errors::Status FromStatus(const Response& r);

}  // namespace marlit::api
