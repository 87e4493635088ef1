#pragma once
// Small helpers of the flow tests: documents from JSON literals, a pinned local time, and a
// logger capture that reads back each entry's level and message.

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "flow/options.h"
#include "logger/logger.h"
#include "util/context/context.h"
#include "util/json/json.h"

namespace marlit::util::json {
// Lets test failures show values in their detailed text form and kind.
inline void PrintTo(const Value& v, std::ostream* os) {
  *os << DetailedTextForm(v) << " (kind " << static_cast<int>(v.kind()) << ")";
}
}  // namespace marlit::util::json

namespace marlit::flow::testing {

inline util::json::Value Json(std::string_view text) {
  auto v = util::json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : util::json::Value();
}

// Compact, key-sorted JSON, as the frame gives the variables document.
inline std::string Doc(std::string_view text) {
  auto s = util::json::Marshal(Json(text));
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : std::string();
}

// 2024-03-05 07:08:09 local time; scripts' diagnostic lines collected instead of printed.
struct PinnedOptions {
  std::shared_ptr<std::vector<std::string>> diagnostics =
      std::make_shared<std::vector<std::string>>();
  Options options;

  PinnedOptions() {
    options.local_time = [] {
      std::tm tm{};
      tm.tm_year = 2024 - 1900;
      tm.tm_mon = 2;
      tm.tm_mday = 5;
      tm.tm_hour = 7;
      tm.tm_min = 8;
      tm.tm_sec = 9;
      return tm;
    };
    options.script.diagnostics = [lines = diagnostics](std::string_view line) {
      lines->emplace_back(line);
    };
  }
};

}  // namespace marlit::flow::testing

namespace marlit::flow {

// The context of calls nothing cancels.
inline const util::Context kCtx = util::Context::Background();

}  // namespace marlit::flow
