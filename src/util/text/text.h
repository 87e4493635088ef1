#pragma once
// Small ASCII text helpers. Letter case is ASCII only: header names, keys and environment
// variable names are compared and folded the same way in every locale.

#include <string>
#include <string_view>

namespace marlit::util::text {

// White space in JSON and HTTP.
inline constexpr std::string_view kSpace = " \t\r\n";
// White space as the C locale's isspace has it (vertical tab and form feed too).
inline constexpr std::string_view kCSpace = " \t\n\v\f\r";

// Whether `a` and `b` are equal when ASCII letters are folded to one case.
bool EqualFold(std::string_view a, std::string_view b);

// `s` without leading and trailing characters of `set`.
std::string_view Trim(std::string_view s, std::string_view set = kSpace);

std::string Lower(std::string_view s);
std::string Upper(std::string_view s);

}  // namespace marlit::util::text
