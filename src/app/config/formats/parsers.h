#pragma once
// One parser per configuration format, each giving the document as an object (keys as written),
// and what they share.

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "util/json/value.h"

namespace marlit::app::config::formats {

// Deeper documents are refused: they are no configuration, and YAML aliases can loop.
inline constexpr int kMaxDepth = 64;

errors::Result<util::json::Value> ParseJSON(std::string_view text);
errors::Result<util::json::Value> ParseYAML(std::string_view text);
errors::Result<util::json::Value> ParseTOML(std::string_view text);
errors::Result<util::json::Value> ParseProperties(std::string_view text);
errors::Result<util::json::Value> ParseINI(std::string_view text);
errors::Result<util::json::Value> ParseDotenv(std::string_view text);

errors::Error TooDeep();
// The line formats take any white space of the C locale at either end of a line or a part.
std::string_view Trim(std::string_view s);
// The lines of `text`, a "\r" before a line break dropped.
std::vector<std::string_view> Lines(std::string_view text);
// Flat formats name nested keys with dots ("log.level"): builds the nested objects.
void SetPath(util::json::Object& root, std::string_view key, std::string value);
// Whether `s` is one or more digits of `base` (up to 16).
bool IsDigits(std::string_view s, int base);
// Cuts a comment that starts after white space (a '#' or ';' inside a value is kept).
std::string_view CutInlineComment(std::string_view v);

}  // namespace marlit::app::config::formats
