#pragma once
// The platform REST service settings as the worker's configuration holds them.

#include <cstdint>
#include <string>
#include <type_traits>

namespace marlit::api {

struct Config {
  std::string Schema;        // URL scheme; empty means "http"
  std::string Host;          // host[:port]; empty: each operation's default service address
  std::int64_t Timeout = 0;  // seconds for one request; 0 means 60
};

// Its field table for the configuration loader and printer: f(name, member) in declaration order.
template <class R, class F>
requires std::is_same_v<std::remove_const_t<R>, Config>
void VisitFields(R& r, F&& f) {
  f("Schema", r.Schema);
  f("Host", r.Host);
  f("Timeout", r.Timeout);
}

}  // namespace marlit::api
