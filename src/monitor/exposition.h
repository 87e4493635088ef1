#pragma once
// The Prometheus text exposition format, version 0.0.4, written by hand: no C++ client library
// is packaged for Debian 12, and the format is small.

#include <optional>
#include <string>
#include <string_view>

#include "monitor/metrics.h"
#include "monitor/process.h"

namespace marlit::monitor {

inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// Every metric of `registry`, the readiness gauge and the process metrics when given.
std::string Render(const Registry& registry, const std::optional<ProcessStats>& process,
                   std::optional<bool> ready = std::nullopt);

// A label value as the format quotes it: backslash, double quote and line feed escaped.
std::string EscapeLabel(std::string_view value);

}  // namespace marlit::monitor
