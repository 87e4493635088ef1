#pragma once
// Newer syntax (ES2015: arrows, let and const, template literals, destructuring, spread and rest,
// default parameters, shorthand and computed properties, for-of over arrays, classes) turned into
// ES5 with buble, for scripts the interpreter cannot compile as they are. buble runs in an
// interpreter of its own, loaded once per process and used by one transform at a time, within the
// same time and memory bounds as a script. Each distinct text is transformed once: results, and
// refusals of texts buble cannot take, are kept in a bounded cache; a transform cut by a bound is
// not kept, so it is tried again next time.

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "flow/js/heap.h"

namespace marlit::flow::js {

// The ES5 form of `script`, or why there is none: buble's message ("SyntaxError: Unexpected token
// (1:5)", "CompileError: ..."), "RangeError: execution timeout" when the time bound passed (also
// while waiting for the transpiler) or the interpreter's message when the memory bound did.
errors::Result<std::string> Transpile(std::string_view script, const HeapLimits& limits);

// How many transforms buble has run in this process (cache hits do not count).
std::uint64_t TranspileCount();

}  // namespace marlit::flow::js
