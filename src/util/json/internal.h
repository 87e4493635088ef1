#pragma once
// Pieces shared by the encoder and the text formatters; not part of the module's interface.

#include <cstddef>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "util/json/value.h"

namespace marlit::util::json::internal {

// The two decoders behind Unmarshal: the fast one for strict JSON in well-formed UTF-8, false (and
// `*out` untouched) on any other input; and the SAX one for any input, without mending invalid
// UTF-8 into U+FFFD.
bool FastParse(std::string_view data, Value* out);
errors::Status SaxParse(std::string_view data, Value* out);
// Whether FastParse would take `data`, without building anything.
bool FastCheck(std::string_view data);

// Appends the shortest round-trip digits of finite `d` in plain notation, zeros filling up to the
// decimal point (std::to_chars fixed would print the exact digits of large values instead).
void AppendFixedShortest(std::string& out, double d);

// The JSON form of finite `d`: plain for 1e-6 <= |d| < 1e21, else exponent form.
void AppendJsonFloat(std::string& out, double d);

// Appends `d` in the default text form: shortest round-trip digits, exponent form when the decimal
// exponent is below -4 or 6 and above (1e-05, 1e+06); "+Inf", "-Inf", "NaN".
void AppendFloatText(std::string& out, double d);

// A point in time in the local time zone, as text ("2006-01-02 15:04:05.999 -0700 MST") and as
// RFC 3339 with fractional seconds, its JSON form. The second fails outside years 0..9999, which
// RFC 3339 cannot write.
void AppendTimeString(std::string& out, Time t);
bool AppendTimeRfc3339(std::string& out, Time t);

}  // namespace marlit::util::json::internal
