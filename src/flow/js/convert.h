#pragma once
// Values across the interpreter boundary: dynamic values into script values (the handler's
// arguments), script values back into dynamic values (export) and into text (String(x)).
// Everything here uses the throwing interpreter API: call it inside Protected.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "flow/js/duktape_internal.h"
#include "util/json/value.h"

namespace marlit::flow::js {

// Interpreter strings are CESU-8 (surrogates encoded one by one); the worker's texts are UTF-8.
// Surrogate pairs become one 4-byte sequence; anything else that is not UTF-8 becomes U+FFFD.
std::string Utf8FromInterpreter(std::string_view s);
// The string at `idx` (which must be a string) as UTF-8.
std::string DukString(duk_context* ctx, duk_idx_t idx);
// Pushes a UTF-8 text as a string whose characters are UTF-16 code units, as scripts expect.
void PushText(duk_context* ctx, std::string_view text);
// Pushes String(x) for the value at `idx`; runs the value's own toString where it has one.
void PushJsString(duk_context* ctx, duk_idx_t idx);

// The handler's arguments. Objects and arrays made from a dynamic value remember which one (by an
// index into this table, in a property scripts cannot see), so exporting such an object hands back
// its numbers with the kinds and literals they came in with, as a wrapped value would.
class ArgumentTable {
 public:
  // Pushes the script value for `v`; `v` must outlive every Export that may meet it.
  void Push(duk_context* ctx, const util::json::Value& v);
  // The dynamic value an object was made from, or null.
  const util::json::Value* SourceOf(duk_context* ctx, duk_idx_t idx) const;

 private:
  void PushValue(duk_context* ctx, const util::json::Value& v, int depth);
  void Mark(duk_context* ctx, duk_idx_t idx, const util::json::Value& v);

  std::vector<const util::json::Value*> sources_;
};

// Exports the value at `idx` (see the export table of DoScript). Throws a RangeError when the
// result nests deeper than a thousand levels or would take more than `budget` bytes (zero: no
// bound), and a TypeError when an object contains itself.
util::json::Value Export(duk_context* ctx, duk_idx_t idx, const ArgumentTable& args,
                         std::size_t budget);

}  // namespace marlit::flow::js
