#pragma once
// The console object and the util module of the script environment.

#include <string>

#include "flow/js/duktape_internal.h"

namespace marlit::flow::js {

// printf-like formatting of the `count` values from `first` on: in the first one, %s inserts the
// next value's String(), %d its Number() as a string, %j its JSON text and %% a percent sign; other
// verbs, and verbs without a value left, stay as written; values left over follow, each after a
// space. Runs the values' own conversions, so it may throw.
std::string FormatValues(duk_context* ctx, duk_idx_t first, duk_idx_t count);

// Pushes the console object: log, warn and error, each writing one formatted line, prefixed with
// the local time as "2006/01/02 15:04:05 ", to the evaluation's console sink.
void PushConsole(duk_context* ctx);
// Pushes the util module: util.format(...) as FormatValues.
void PushUtil(duk_context* ctx);

}  // namespace marlit::flow::js
