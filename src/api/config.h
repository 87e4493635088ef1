#pragma once
// The platform REST service settings as the worker's configuration holds them.

#include <cstdint>
#include <string>

namespace marlit::api {

struct Config {
  std::string Schema;        // URL scheme; empty means "http"
  std::string Host;          // host[:port]; empty: each operation's default service address
  std::int64_t Timeout = 0;  // seconds for one request; 0 means 60
};

}  // namespace marlit::api
