#pragma once
// Template substitution: walks a task configuration and replaces, in every text, the script
// placeholders {#...#} and <js>...</js> by their scripts' results, then the variable placeholders
// ${...} and {{...}} by the values they name. A text that is exactly one placeholder becomes the
// value with its own type; otherwise the value's text form is put in. "@#$" stands for "$" in
// texts and map keys.

#include <re2/re2.h>

#include <string>
#include <string_view>

#include "api/client.h"
#include "errors/error.h"
#include "flow/options.h"
#include "util/context/context.h"
#include "util/json/value.h"

namespace marlit::flow {

// The four placeholder forms, compiled once at start-up and only read afterwards. The inner text
// is the shortest run of at least one character other than a newline before the closing marker.
extern const re2::RE2 Reg;          // ${...}
extern const re2::RE2 RegTemplate;  // {{...}}
extern const re2::RE2 RegScripts;   // {#...#}
extern const re2::RE2 RegJS;        // <js>...</js>

// Each removes its opening marker from the front and its closing marker from the end, where
// they are.
std::string TrimSymbol(std::string_view text);          // "${" "}"
std::string TrimTemplateSymbol(std::string_view text);  // "{{" "}}"
std::string TrimScriptSymbol(std::string_view text);    // "{#" "#}"
std::string TrimJsSymbol(std::string_view text);        // "<js>" "</js>"

// Resolves every text inside `config` (maps, lists, texts; other values pass unchanged) against
// `document`. A failing text gives "替换模版[<text>]数据错误,<error>".
errors::Result<util::json::Value> ConvertVariable(const util::Context& ctx, api::Client& client,
                                                  std::string_view document,
                                                  util::json::Value config,
                                                  const Options& options = {});

// One text: script placeholders first, then variable placeholders.
errors::Result<util::json::Value> TemplateParse(const util::Context& ctx, api::Client& client,
                                                std::string_view text, std::string_view document,
                                                const Options& options = {});

// The variable placeholders of one text.
errors::Result<util::json::Value> TemplateVariable(const util::Context& ctx, api::Client& client,
                                                   std::string_view text, std::string_view document,
                                                   const Options& options = {});

}  // namespace marlit::flow
