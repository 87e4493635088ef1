#pragma once
// Script placeholders: the variable placeholders of the expression become members of the argument
// c, the expression the body of handler(c), run with DoScript. In the text of a template literal a
// variable placeholder is still the job variable: `total ${a}` becomes `total ${c["a"]}`.

#include <string_view>

#include "api/client.h"
#include "errors/error.h"
#include "flow/js/script.h"
#include "flow/options.h"
#include "util/context/context.h"

namespace marlit::flow {

// Evaluates the inner text of a script placeholder. Without variable placeholders nothing is run
// and the inner text comes back as a string. Lookup errors come back unchanged, script errors as
// DoScript gives them.
errors::Result<js::ScriptValue> TemplateScript(const util::Context& ctx, api::Client& client,
                                               std::string_view script, std::string_view document,
                                               const Options& options = {});

}  // namespace marlit::flow
