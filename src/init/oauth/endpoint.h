#pragma once
// The authorization server's token endpoint as given by the operator: an http or https URL.

#include <string>
#include <string_view>

#include "errors/error.h"

namespace marlit::init::oauth {

struct Endpoint {
  std::string url;        // as given, used for the requests
  std::string scheme;     // "http" or "https"
  std::string origin;     // scheme://host[:port], what log lines show (never a path or a query)
  bool loopback = false;  // localhost, 127.0.0.0/8 or ::1: plain http stays on the machine
};

// localhost, a 127.0.0.0/8 dotted quad, or ::1 (with or without brackets).
bool IsLoopbackHost(std::string_view host);

// Refuses what does not parse as a URL, schemes other than http and https, and a missing host.
// The error never repeats the URL.
errors::Result<Endpoint> ParseEndpoint(std::string_view text);

}  // namespace marlit::init::oauth
