#pragma once
// The platform REST service settings as the worker's configuration holds them.

#include <cstdint>
#include <string>

#include "util/json/record.h"

namespace marlit::api {

struct Config {
  std::string Schema;        // URL scheme; empty means "http"
  std::string Host;          // host[:port]; empty: each operation's default service address
  std::int64_t Timeout = 0;  // seconds for one request; 0 means 60
};

// Its field table for the configuration loader and the JSON codec.
constexpr auto JsonFields(const Config*) {
  using util::json::F;
  return util::json::Fields("Config", F("Schema", &Config::Schema), F("Host", &Config::Host),
                            F("Timeout", &Config::Timeout));
}

}  // namespace marlit::api
