#pragma once
// The worker's JSON codec. Decoding parses with nlohmann-json; encoding is ours, to the byte:
// shortest round-trip floats (exponent form outside 1e-6 <= |x| < 1e21), "<", ">", "&", U+2028
// and U+2029 escaped, invalid UTF-8 replaced by U+FFFD, object keys sorted, record members in
// declaration order, numbers with a literal written back unchanged.
//
// Typed records: declare the field table beside the struct, in the struct's namespace,
//
//   struct UpdateTuple {
//     std::string id;
//     std::string property;
//     json::Value value;
//     std::optional<int> order;
//   };
//   constexpr auto JsonFields(const UpdateTuple*) {
//     using json::F;
//     return json::Fields("UpdateTuple", F("id", &UpdateTuple::id),
//                         F("property", &UpdateTuple::property), F("value", &UpdateTuple::value),
//                         F("order", &UpdateTuple::order, json::kOmitEmpty));
//   }
//
// and then Marshal(tuple), Unmarshal(text, &tuples), ToValue(tuple), FromValue(value, &tuple) and
// CopyByJson(&tuples, value) work on it (and on vectors, optionals and string-keyed maps of it).
// Member types: std::string, bool, integers, double, std::optional, std::vector, std::map with
// std::string keys, other records and Value. Decoding rules: see record.h.

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "errors/error.h"
#include "util/json/record.h"
#include "util/json/value.h"

namespace marlit::util::json {

// Nesting limit of decoded and encoded documents. Values are walked and freed recursively, so deep
// input would exhaust a thread's stack, and a sanitizer build's frames are large. Real documents
// stay far below it.
inline constexpr std::size_t kMaxDepth = 1000;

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
// Unmarshal's verdict on `data` (the same error for the same input), without keeping the value.
errors::Status Check(std::string_view data);

// `data` without insignificant white space; fails when it is not one valid JSON value.
errors::Result<std::string> Compact(std::string_view data);

// The default text form, in which a value takes its place in a template or a log line: texts as
// they are, numbers in shortest digits with exponent form from 1e+06 and below 1e-04 (25.5,
// 100000, 1e+06, 1e-05), <nil>, true, [1 a], map[a:1 b:x], records as {v1 v2}, points in time as
// "2006-01-02 15:04:05.999 -0700 MST" in the local zone.
std::string TextForm(const Value& v);
void AppendTextForm(std::string& out, const Value& v);
// The detailed text form: as TextForm, but record members show their names: {id:7 name:x}.
std::string DetailedTextForm(const Value& v);

template <class T>
concept EncodableType = !std::is_convertible_v<const T&, Value> && internal::Supported<T>();

template <EncodableType T>
errors::Result<std::string> Marshal(const T& x) {
  return Marshal(ToValue(x));
}

template <EncodableType T>
errors::Result<std::string> MarshalIndent(const T& x, std::string_view prefix,
                                          std::string_view indent) {
  return MarshalIndent(ToValue(x), prefix, indent);
}

template <class T>
concept DecodableType = !std::is_same_v<T, Value> && internal::Supported<T>();

template <DecodableType T>
errors::Status Unmarshal(std::string_view data, T* out) {
  auto v = Parse(data);
  if (!v.ok()) return std::move(v).error();
  return FromValue(std::move(*v), out);
}

// Sets `*out` to what Parse(Marshal(v)) gives, without writing the text, and returns true; false
// (`*out` untouched) for values whose trip is left to the text: records, functions, texts or keys
// not in well-formed UTF-8, a number whose literal is no single JSON scalar, a value the encoder
// refuses, and nesting beyond a few dozen levels.
bool TripWithoutText(const Value& v, Value* out);

// Deep copy of `src` into `*dst` by a round trip through JSON text. A null `src` is refused, as is
// a null `dst`; members `dst` does not know are dropped, fields `src` does not give keep their
// values.
template <class T>
errors::Status CopyByJson(T* dst, const Value& src) {
  if (dst == nullptr) return errors::Error("dst cannot be nil");
  if (src.is_null()) return errors::Error("src cannot be nil");
  if (Value copy; TripWithoutText(src, &copy)) {
    if (auto st = FromValue(std::move(copy), dst); !st.ok()) {
      return errors::Error(fmt::format("unable to unmarshal into dst: {}", st.error().message()));
    }
    return errors::Ok();
  }
  auto text = Marshal(src);
  if (!text.ok()) {
    return errors::Error(fmt::format("unable to marshal src: {}", text.error().message()));
  }
  if (auto st = Unmarshal(*text, dst); !st.ok()) {
    return errors::Error(fmt::format("unable to unmarshal into dst: {}", st.error().message()));
  }
  return errors::Ok();
}

}  // namespace marlit::util::json
