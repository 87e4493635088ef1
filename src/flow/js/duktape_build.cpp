// The Duktape amalgamation compiled with our configuration, plus the few helpers that need the
// interpreter's internals.
#define DUK_COMPILING_DUKTAPE
#include "flow/js/duktape_config.h"
// Found through the amalgamation directory on the include path.
#include "duktape.c"  // NOLINT(bugprone-suspicious-include)
#include "flow/js/duktape_internal.h"

// Throws because a Duktape fatal handler must not return: the interpreter cannot continue after a
// fatal error.
void marlit_duk_fatal(void* udata, const char* msg) {
  (void)udata;
  throw duk_fatal_exception(msg != nullptr ? msg : "fatal error");
}

// Reads the date's internal time directly, so no valueOf or getTime that a script replaced is run.
// For anything but a Date, it returns false and leaves both *time and the stack alone.
bool marlit_duk_date_value(duk_context* ctx, duk_idx_t idx, double* time) {
  duk_hobject* h = duk_get_hobject(ctx, idx);
  if (h == nullptr || DUK_HOBJECT_GET_CLASS_NUMBER(h) != DUK_HOBJECT_CLASS_DATE) return false;
  duk_push_hobject(ctx, h);
  duk_xget_owndataprop_stridx_short(ctx, -1, DUK_STRIDX_INT_VALUE);
  *time = duk_to_number_m1(ctx);
  duk_pop_2(ctx);
  return true;
}

void marlit_duk_push_symbol_string(duk_context* ctx, duk_idx_t idx) {
  duk_hstring* h = duk_require_hstring(ctx, idx);
  duk_push_symbol_descriptive_string(ctx, h);
}

// Builds the object on the built-in Date prototype without calling the script-visible constructor.
// Times beyond 8.64e15 milliseconds either side of the epoch are clipped to NaN, an Invalid Date,
// which Export turns into null.
void marlit_duk_push_date(duk_context* ctx, double time) {
  (void)duk_push_object_helper(ctx,
                               DUK_HOBJECT_FLAG_EXTENSIBLE | DUK_HOBJECT_FLAG_FASTREFS |
                                   DUK_HOBJECT_CLASS_AS_FLAGS(DUK_HOBJECT_CLASS_DATE),
                               DUK_BIDX_DATE_PROTOTYPE);
  duk_push_number(ctx, duk__timeclip(time));
  duk_xdef_prop_stridx_short(ctx, -2, DUK_STRIDX_INT_VALUE, DUK_PROPDESC_FLAGS_W);
}
