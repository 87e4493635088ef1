#pragma once
// Duktape with our configuration, and helpers compiled inside the amalgamation's translation unit.

#include "flow/js/duktape_config.h"
// The order matters: the configuration above must come first.
#include <duktape.h>

// Fatal handler for duk_create_heap: throws a std::runtime_error instead of aborting.
[[noreturn]] void marlit_duk_fatal(void* udata, const char* msg);
// Whether the value at `idx` is a Date object; if so, `*time` gets its time value (NaN if invalid).
bool marlit_duk_date_value(duk_context* ctx, duk_idx_t idx, double* time);
// Pushes "Symbol(description)" for the symbol at `idx`, as String(symbol) gives it.
void marlit_duk_push_symbol_string(duk_context* ctx, duk_idx_t idx);
// Pushes a Date object with the time value `time` (ms since the epoch), as new Date(time) would.
void marlit_duk_push_date(duk_context* ctx, double time);
