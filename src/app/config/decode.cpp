/*
 * Turns values of a parsed configuration tree into typed fields, converting loosely between kinds,
 * and turns typed fields back into JSON values. A Decode overload looks at the kind of its value:
 * null leaves the field alone, a convertible value is written, and anything else appends a message
 * to errors_ while the walk goes on. Nested calls signal failure only through the growth of
 * errors_, so entries must never be removed during a walk. The list overload also records its path
 * in given_lists_, which a Printer uses to tell a given empty list from an absent one, so decoding
 * comes before printing.
 */
#include "app/config/decode.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace marlit::app::config {

namespace {

using util::json::Kind;
using util::json::Number;
using util::json::Value;

// The shortest digits that read back exactly, never in exponent form; "NaN", "+Inf", "-Inf".
std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Fixed notation can need over 300 characters, for the largest doubles as for the tiniest. 512
  // bytes hold the shortest fixed form of either, which is why the result of to_chars is not
  // checked for lack of room.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Syntax and range are kept apart because ParseErrorText words them differently. ParseMagnitude
// works in 128 bits, so its callers can compare the result with their own limit before narrowing
// it.
enum class ParseError { kNone, kSyntax, kRange };

// An unsigned 64-bit magnitude (the digits after any sign): decimal, or hexadecimal, octal and
// binary after 0x, 0o, 0b; a leading 0 alone means octal. Once a base is given, single
// underscores may stand between digits and after the prefix.
ParseError ParseMagnitude(std::string_view s, unsigned __int128* out) {
  if (s.empty()) return ParseError::kSyntax;
  int base = 10;
  bool prefixed = false;
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      // The zero is dropped and the rest read in base 8: "010" gives 8, while "08" is a syntax
      // error because the digit 8 is not below the base.
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
    }
  }
  unsigned __int128 acc = 0;
  bool any = false;
  bool last_underscore = prefixed;  // "0x_1" is allowed, "1__2" is not
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      // Plain decimal text takes no separators, so "1_000" is refused while "0x1_0" reads as 16.
      if (!prefixed && base == 10) return ParseError::kSyntax;
      if (last_underscore && any) return ParseError::kSyntax;
      last_underscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
      // Letters past 'f' also get a value here, up to 35 for 'z'; the comparison with the base
      // below turns them away.
      d = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    } else {
      return ParseError::kSyntax;
    }
    if (d >= base) return ParseError::kSyntax;
    acc = acc * base + d;
    // The flag is sticky. The first value past 64 bits still fits in 128, so it is caught before
    // acc can wrap on longer input. Scanning continues, so a bad character later on is reported as
    // a syntax error rather than a range error.
    if (acc > std::numeric_limits<std::uint64_t>::max()) overflow = true;
    any = true;
    last_underscore = false;
  }
  if (!s.empty() && s.back() == '_') return ParseError::kSyntax;
  if (!any && !(base == 8 && s.empty())) return ParseError::kSyntax;  // "0" alone is octal zero
  *out = acc;
  return overflow ? ParseError::kRange : ParseError::kNone;
}

// Takes one optional sign and leaves the rest to ParseMagnitude, which rejects a second sign as a
// non-digit. *out is written only on success.
ParseError ParseInt(std::string_view s, std::int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned __int128 mag = 0;
  ParseError e = ParseMagnitude(s, &mag);
  if (e != ParseError::kNone) return e;
  const auto limit = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 is out of range, but with a minus
  // sign it is the smallest int64. Negating in 128 bits keeps that case from overflowing.
  if (mag > limit + (neg ? 1 : 0)) return ParseError::kRange;
  *out = static_cast<std::int64_t>(neg ? -static_cast<__int128>(mag) : static_cast<__int128>(mag));
  return ParseError::kNone;
}

// `max` is the field's own bound, so "70000" for a 16-bit field gives kRange here instead of being
// cut down later. A minus sign is refused by ParseMagnitude.
ParseError ParseUint(std::string_view s, std::uint64_t max, std::uint64_t* out) {
  if (!s.empty() && s[0] == '+') return ParseError::kSyntax;
  unsigned __int128 mag = 0;
  ParseError e = ParseMagnitude(s, &mag);
  if (e != ParseError::kNone) return e;
  if (mag > max) return ParseError::kRange;
  *out = static_cast<std::uint64_t>(mag);
  return ParseError::kNone;
}

std::string ParseErrorText(std::string_view s, ParseError e) {
  return fmt::format("parsing \"{}\": {}", s,
                     e == ParseError::kRange ? "value out of range" : "invalid syntax");
}

// A whole number from a JSON number: its literal when that is an integer, else the double,
// truncated toward zero as a conversion would.
bool NumberToInt(const Number& n, __int128* out) {
  // Going through the literal keeps digits that a double would round, as in 9007199254740993. A
  // literal with a point or an exponent, such as 1e3, takes the path through the double instead.
  if (!n.literal.empty() && n.literal.find_first_not_of("-0123456789") == std::string::npos) {
    std::int64_t i;
    if (ParseInt(n.literal, &i) == ParseError::kNone) {
      *out = i;
      return true;
    }
    // Second try for values from 2^63 to 2^64-1, which overflow int64 but are valid for an
    // unsigned field. The signed Decode checks its own upper limit again for this reason.
    std::uint64_t u;
    if (ParseUint(n.literal, std::numeric_limits<std::uint64_t>::max(), &u) == ParseError::kNone) {
      *out = u;
      return true;
    }
    return false;
  }
  double d = std::trunc(n.value);
  // Written as a negated conjunction so that NaN, for which both comparisons are false, is refused
  // too. The bounds are -2^63 inclusive and 2^64 exclusive.
  if (!(d >= -9223372036854775808.0 && d < 18446744073709551616.0)) return false;
  // From 2^63 upwards the conversion must go through uint64, since converting such a double to
  // int64 is undefined.
  if (d >= 9223372036854775808.0) {
    *out = static_cast<std::uint64_t>(d);
  } else {
    *out = static_cast<std::int64_t>(d);
  }
  return true;
}

// Renders the offending value for the overflow messages of the integer decoders; kinds without a
// plain text form fall back to their kind name.
std::string ValueText(const Value& v) {
  switch (v.kind()) {
    case Kind::kNumber:
      return FloatText(v.as_number().value);
    case Kind::kInt:
      return std::to_string(v.as_int());
    case Kind::kString:
      return v.as_string();
    case Kind::kBool:
      return v.as_bool() ? "true" : "false";
    default:
      return Decoder::KindName(v);
  }
}

}  // namespace

std::string Decoder::KindName(const Value& v) {
  // A configuration's tables are maps and its points in time keep their own kind.
  switch (v.kind()) {
    case Kind::kObject:
    case Kind::kRecord:
      return "map";
    case Kind::kTime:
      return "time";
    default:
      return std::string(util::json::KindWord(v));
  }
}

// Records the problem and returns, so one pass can collect the errors of several fields.
void Decoder::Fail(const std::string& name, const std::string& what) {
  errors_.push_back(fmt::format("'{}' {}", name, what));
}

void Decoder::Unconvertible(const std::string& name, const char* type, const Value& v) {
  Fail(name, fmt::format("expected type '{}', got unconvertible type '{}'", type, KindName(v)));
}

void Decoder::Decode(const Value& v, const std::string& name, std::string& out) {
  switch (v.kind()) {
    case Kind::kNull:
      return;
    case Kind::kString:
      out = v.as_string();
      return;
    case Kind::kBool:
      // A boolean becomes "1" or "0" in a text field, not "true" or "false".
      out = std::string(1, v.as_bool() ? '1' : '0');
      return;
    case Kind::kInt:
      out = std::to_string(v.as_int());
      return;
    case Kind::kNumber:
      out = FloatText(v.as_number().value);
      return;
    default:
      Unconvertible(name, "string", v);
  }
}

void Decoder::Decode(const Value& v, const std::string& name, bool& out) {
  switch (v.kind()) {
    case Kind::kNull:
      return;
    case Kind::kBool:
      out = v.as_bool();
      return;
    case Kind::kInt:
      out = v.as_int() != 0;
      return;
    case Kind::kNumber:
      out = v.as_number().value != 0;
      return;
    case Kind::kString: {
      const std::string& s = v.as_string();
      // Only these exact spellings count: "tRue" or "yes" is an error and leaves the field
      // unchanged. Empty text means false.
      if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" ||
          s == "False") {
        out = false;
      } else if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
        out = true;
      } else {
        errors_.push_back(fmt::format("cannot parse '{}' as bool: {}", name,
                                      ParseErrorText(s, ParseError::kSyntax)));
      }
      return;
    }
    default:
      Unconvertible(name, "bool", v);
  }
}

void Decoder::Decode(const Value& v, const std::string& name, std::int64_t& out) {
  switch (v.kind()) {
    case Kind::kNull:
      return;
    case Kind::kBool:
      out = v.as_bool() ? 1 : 0;
      return;
    case Kind::kInt:
      out = v.as_int();
      return;
    case Kind::kNumber: {
      __int128 i;
      // NumberToInt can return values up to 2^64-1, so the int64 bounds are tested before the
      // cast. Fractions are already truncated: 2.9 is stored as 2.
      if (!NumberToInt(v.as_number(), &i) || i > std::numeric_limits<std::int64_t>::max() ||
          i < std::numeric_limits<std::int64_t>::min()) {
        errors_.push_back(fmt::format("cannot parse '{}', {} overflows int", name, ValueText(v)));
        return;
      }
      out = static_cast<std::int64_t>(i);
      return;
    }
    case Kind::kString: {
      const std::string& s = v.as_string();
      if (s.empty()) {
        out = 0;
        return;
      }
      std::int64_t i;
      // Text is stricter than a number: 3.0 given as a number decodes to 3, but the text "3.0"
      // fails at the point.
      ParseError e = ParseInt(s, &i);
      if (e != ParseError::kNone) {
        errors_.push_back(fmt::format("cannot parse '{}' as int: {}", name, ParseErrorText(s, e)));
        return;
      }
      out = i;
      return;
    }
    default:
      Unconvertible(name, "int", v);
  }
}

namespace {
// Shared by the unsigned widths; `max` bounds the field, `type` names it in errors.
bool DecodeUnsigned(const Value& v, const std::string& name, std::uint64_t max, const char* type,
                    std::uint64_t* out, std::vector<std::string>* errors) {
  // Returns false so that the cases below can report and leave in one statement.
  auto overflow = [&] {
    errors->push_back(fmt::format("cannot parse '{}', {} overflows {}", name, ValueText(v), type));
    return false;
  };
  switch (v.kind()) {
    case Kind::kBool:
      *out = v.as_bool() ? 1 : 0;
      return true;
    case Kind::kInt:
      // A negative number is refused rather than wrapped around to a huge count.
      if (v.as_int() < 0 || static_cast<std::uint64_t>(v.as_int()) > max) return overflow();
      *out = static_cast<std::uint64_t>(v.as_int());
      return true;
    case Kind::kNumber: {
      __int128 i;
      // The sign is tested after truncation, so -0.5 becomes 0 and is accepted while -1 is
      // refused.
      if (!NumberToInt(v.as_number(), &i) || i < 0 || static_cast<unsigned __int128>(i) > max) {
        return overflow();
      }
      *out = static_cast<std::uint64_t>(i);
      return true;
    }
    case Kind::kString: {
      const std::string& s = v.as_string();
      if (s.empty()) {
        *out = 0;
        return true;
      }
      std::uint64_t u;
      ParseError e = ParseUint(s, max, &u);
      if (e != ParseError::kNone) {
        errors->push_back(
            fmt::format("cannot parse '{}' as {}: {}", name, type, ParseErrorText(s, e)));
        return false;
      }
      *out = u;
      return true;
    }
    default:
      errors->push_back(fmt::format("'{}' expected type '{}', got unconvertible type '{}'", name,
                                    type, Decoder::KindName(v)));
      return false;
  }
}
}  // namespace

void Decoder::Decode(const Value& v, const std::string& name, std::uint64_t& out) {
  // Null has to be handled before the call, because DecodeUnsigned has no case for it and would
  // report it as unconvertible.
  if (v.is_null()) return;
  std::uint64_t u;
  if (DecodeUnsigned(v, name, std::numeric_limits<std::uint64_t>::max(), "uint", &u, &errors_)) {
    out = u;
  }
}

void Decoder::Decode(const Value& v, const std::string& name, std::uint16_t& out) {
  if (v.is_null()) return;
  std::uint64_t u;
  // The 16-bit maximum is enforced inside DecodeUnsigned, so the narrowing cast below cannot lose
  // bits.
  if (DecodeUnsigned(v, name, std::numeric_limits<std::uint16_t>::max(), "uint16", &u, &errors_)) {
    out = static_cast<std::uint16_t>(u);
  }
}

void Decoder::Decode(const Value& v, const std::string& name, std::vector<std::string>& out) {
  // Noted before any conversion, so a list whose decoding then fails still counts as given.
  if (!v.is_null()) given_lists_.insert(name);
  switch (v.kind()) {
    case Kind::kNull:
      return;
    case Kind::kString: {
      std::vector<std::string> parts;
      std::string_view s = v.as_string();
      // Without this test the loop would turn empty text into a list with one empty entry.
      if (!s.empty()) {
        while (true) {
          // Entries are neither trimmed nor dropped: "a, b" gives "a" and " b", and "a,,b" gives
          // three entries with an empty one in the middle.
          size_t comma = s.find(',');
          parts.emplace_back(s.substr(0, comma));
          if (comma == std::string_view::npos) break;
          s.remove_prefix(comma + 1);
        }
      }
      out = std::move(parts);
      return;
    }
    case Kind::kArray: {
      std::vector<std::string> items(v.as_array().size());
      size_t before = errors_.size();
      for (size_t i = 0; i < items.size(); ++i) {
        // A null element leaves its slot as the empty string it started as, so positions are kept.
        Decode(v.as_array()[i], fmt::format("{}[{}]", name, i), items[i]);
      }
      // All or nothing: one bad element leaves the old list in place, yet the errors of the other
      // elements are collected as well.
      if (errors_.size() == before) out = std::move(items);
      return;
    }
    case Kind::kObject:
    case Kind::kRecord:
      // An empty map is accepted as an empty list; a map with entries is refused.
      if (v.is_object() && v.as_object().empty()) {
        out.clear();
        return;
      }
      Unconvertible(name, "[]string", v);
      return;
    default: {
      std::string one;
      size_t before = errors_.size();
      // A lone value goes through the string overload, so 5 becomes {"5"} and true becomes {"1"}.
      Decode(v, name + "[0]", one);
      if (errors_.size() == before) out = {std::move(one)};
    }
  }
}

// The path goes unused here, but the shared signature lets the record template call any overload
// in the same way.
Value Printer::ToValue(const std::string& s, const std::string&) const { return Value(s); }
Value Printer::ToValue(bool b, const std::string&) const { return Value(b); }
Value Printer::ToValue(std::int64_t i, const std::string&) const {
  // The decimal text travels with the double because the double alone rounds many integers beyond
  // 2^53.
  return Value(Number{static_cast<double>(i), std::to_string(i)});
}
Value Printer::ToValue(std::uint64_t u, const std::string&) const {
  return Value(Number{static_cast<double>(u), std::to_string(u)});
}
Value Printer::ToValue(std::uint16_t u, const std::string&) const {
  return Value(Number{static_cast<double>(u), std::to_string(u)});
}
Value Printer::ToValue(const std::vector<std::string>& list, const std::string& name) const {
  // `name` must be the same path the Decoder used, or a given empty list would print as null.
  if (list.empty() && !given_.contains(name)) return Value();
  util::json::Array out(list.begin(), list.end());
  return Value(std::move(out));
}

}  // namespace marlit::app::config
