#pragma once
// The worker's JSON codec. Decoding parses with nlohmann-json; encoding is ours, byte for byte the
// standard Go-style encoder: shortest round-trip floats (exponent form outside 1e-6 <= |x| < 1e21),
// "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD, object keys sorted,
// record members in declaration order, numbers with a literal written back unchanged.

#include <string>
#include <string_view>

#include "errors/error.h"
#include "util/json/value.h"

namespace marlit::util::json {

// Compact JSON text of `v`. Fails for values that cannot be encoded (function values, NaN, +-Inf).
errors::Result<std::string> Marshal(const Value& v);
// Appends the compact JSON text of `v` to `*out` (left as it was on failure).
errors::Status MarshalTo(const Value& v, std::string* out);
// Indented form: each level on its own line, `prefix` then `indent` per level, ": " after keys.
errors::Result<std::string> MarshalIndent(const Value& v, std::string_view prefix,
                                          std::string_view indent);
// Decodes any JSON text into a dynamic value (objects to Object, numbers to Number with literal).
// Trailing non-space text is an error, as is an empty input. `*out` is untouched on failure.
errors::Status Unmarshal(std::string_view data, Value* out);
errors::Result<Value> Parse(std::string_view data);

// `data` without insignificant white space; fails when it is not one valid JSON value.
errors::Result<std::string> Compact(std::string_view data);

}  // namespace marlit::util::json
