#include "util/json/record.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string>

#include "util/json/internal.h"

namespace marlit::util::json {

std::string_view KindWord(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
    case Kind::kInt:
      return "number";
    case Kind::kString:
    case Kind::kTime:  // a point in time travels as RFC 3339 text
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
    case Kind::kRecord:
      return "object";
    case Kind::kFunction:
      return "function";
  }
  return "value";
}

namespace internal {
namespace {

constexpr std::int64_t kExactIntLimit = std::int64_t{1} << 53;

}  // namespace

// Beyond 2^53 a double drops digits, so the exact digits travel as the literal.
Value IntValue(std::int64_t i) {
  if (i >= -kExactIntLimit && i <= kExactIntLimit) return Value(static_cast<double>(i));
  return Value(Number{static_cast<double>(i), std::to_string(i)});
}

Value UintValue(std::uint64_t u) {
  if (u <= static_cast<std::uint64_t>(kExactIntLimit)) return Value(static_cast<double>(u));
  return Value(Number{static_cast<double>(u), std::to_string(u)});
}

std::string NumberWord(const Value& v) {
  std::string out = "number ";
  if (v.kind() == Kind::kInt) {
    out += std::to_string(v.as_int());
  } else if (!v.as_number().literal.empty()) {
    out += v.as_number().literal;
  } else {
    AppendJsonFloat(out, v.as_number().value);
  }
  return out;
}

bool WholeNumber(const Value& v, std::int64_t* s, std::uint64_t* u, bool* is_unsigned) {
  *is_unsigned = false;
  if (v.kind() == Kind::kInt) {
    *s = v.as_int();
    return true;
  }
  const Number& n = v.as_number();
  if (!n.literal.empty()) {
    // The literal decides: "1.0" and "1e2" are no integers.
    const char* first = n.literal.data();
    const char* last = first + n.literal.size();
    auto r = std::from_chars(first, last, *s);
    if (r.ec == std::errc() && r.ptr == last) return true;
    if (*first == '-') return false;
    r = std::from_chars(first, last, *u);
    *is_unsigned = true;
    return r.ec == std::errc() && r.ptr == last;
  }
  // A computed number reads as its JSON text would: whole values below 1e21 have no exponent
  // there, so they read as integers.
  const double d = n.value;
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 1e21) return false;
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    *s = static_cast<std::int64_t>(d);
    return true;
  }
  if (d >= 0 && d < 18446744073709551616.0) {
    *u = static_cast<std::uint64_t>(d);
    *is_unsigned = true;
    return true;
  }
  return false;
}

void DecodeContext::TypeError(std::string_view what, std::string type) {
  if (error) return;  // the earliest mismatch is the one reported
  if (struct_name.empty() && path.empty()) {
    error.emplace(fmt::format("json: cannot unmarshal {} into Go value of type {}", what, type));
    return;
  }
  error.emplace(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what,
                            struct_name, fmt::join(path, "."), type));
}

}  // namespace internal
}  // namespace marlit::util::json
