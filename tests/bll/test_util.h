#pragma once
// Small helpers of the property update tests: JSON texts as values.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "util/json/json.h"

namespace marlit::bll::testing {

// The value of a JSON text (a test's own literal, so a parse failure is a test bug).
inline util::json::Value J(std::string_view text) {
  auto v = util::json::Parse(text);
  return v.ok() ? std::move(*v) : util::json::Value("<bad test JSON>");
}

inline std::string Text(const util::json::Value& v) {
  auto t = util::json::Marshal(v);
  return t.ok() ? *t : "<unencodable>";
}

}  // namespace marlit::bll::testing
