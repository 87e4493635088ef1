#pragma once
// Reading a configuration document in one of the loader's formats into a tree of values whose
// object keys are all lower case (keys match fields without regard to letter case).

#include <string>
#include <string_view>

#include "errors/error.h"
#include "util/json/value.h"

namespace marlit::app::config {

// Formats tried as extensions, in search order. All but "hcl" can be parsed.
inline constexpr std::string_view kExtensions[] = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};

// The parsed document as an object (an empty document gives an empty object). The error is the
// parser's own text, naming line and column where the parser gives them. `format` must be one of
// the extensions above.
errors::Result<util::json::Value> ParseDocument(std::string_view format, std::string_view text);

}  // namespace marlit::app::config
