#pragma once
// Pieces shared by the encoder and the text formatters; not part of the module's interface.

#include <cstddef>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "util/json/value.h"

namespace marlit::util::json::internal {

// The two decoders behind Unmarshal: the fast one for strict JSON in well-formed UTF-8, false (and
// `*out` untouched) on any other input; and the SAX one for any input, without Go's mending.
bool FastParse(std::string_view data, Value* out);
errors::Status SaxParse(std::string_view data, Value* out);

// Appends the shortest round-trip digits of finite `d` in plain notation, zeros filling up to the
// decimal point (Go's 'f' format with precision -1; std::to_chars fixed would print exact digits
// of large values instead).
void AppendFixedShortest(std::string& out, double d);

// Go's encoding/json form of finite `d`: plain for 1e-6 <= |d| < 1e21, else exponent form.
void AppendJsonFloat(std::string& out, double d);

// Appends the shortest round-trip digits of `d` in Go's %v form (exponent form outside 1e-4..1e21
// relative to six digits, "+Inf", "NaN").
void AppendGoFloatText(std::string& out, double d);

// A point in time in the local time zone, as Go's time.Time.String() and as RFC 3339 with
// fractional seconds (what Go's time.Time encodes to in JSON). The second fails outside years
// 0..9999, as Go's does.
void AppendTimeString(std::string& out, Time t);
bool AppendTimeRfc3339(std::string& out, Time t);

}  // namespace marlit::util::json::internal
