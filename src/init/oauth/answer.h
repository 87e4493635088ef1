#pragma once
// Reads the token endpoint's answer (RFC 6749 sections 5.1 and 5.2).

#include <string_view>

#include "init/oauth/token.h"

namespace marlit::init::oauth {

// `status` is the HTTP status, `body` the answer as received (already capped by the caller).
// 2xx: a JSON object with a non-empty "access_token", a "token_type" of Bearer when present and
// "expires_in" in seconds (a number or a numeric text). Anything else is a refusal, described by
// its status and the server's "error" and "error_description" when the body holds them.
FetchResult ReadAnswer(long status, std::string_view body);

}  // namespace marlit::init::oauth
