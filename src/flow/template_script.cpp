#include "flow/template_script.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "flow/extra.h"
#include "flow/placeholders.h"
#include "flow/template.h"

namespace marlit::flow {

errors::Result<js::ScriptValue> TemplateScript(const util::Context& ctx, api::Client& client,
                                               std::string_view script, std::string_view document,
                                               const Options& options) {
  std::vector<std::string> params;
  std::string body(script);
  auto rewrite = [&](std::string_view whole, std::string_view reference) {
    params.emplace_back(reference);
    body = ReplaceAll(body, whole, fmt::format(R"(c["{}"])", reference));
  };
  ForEachMatch(Reg, script, rewrite);
  ForEachMatch(RegTemplate, script, rewrite);

  util::json::Object args;
  for (const std::string& reference : params) {
    auto found = GetVariableVal(ctx, client, reference, document, options);
    if (!found.ok()) return std::move(found).error();
    args.insert_or_assign(reference, found->ToValue());
  }
  if (args.empty()) {
    // Both forms built from their own copy (ScriptValue::FromString moves its text into one
    // argument while the other may still read it).
    return js::ScriptValue(util::json::Value(script), std::string(script));
  }

  const std::string program = fmt::format("function handler(c) {{ return {} }}", body);
  return js::DoScript(program, {util::json::Value(std::move(args))}, options.script);
}

}  // namespace marlit::flow
