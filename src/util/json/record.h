#pragma once
// Typed records <-> dynamic values. A struct takes part by declaring, in its own namespace, a
// function `JsonFields(const T*)` that returns its field table (found by argument-dependent
// lookup); see json.h for an example. Encoding gives a Record value (members in table order);
// decoding: member names match keys exactly or else without regard to ASCII letter case, unknown
// members are ignored, null resets optionals, lists, maps and Values and leaves every other field
// as it was, and a value of the wrong kind is an error naming the field (decoding goes on, and the
// first such error is returned).

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "util/json/value.h"
#include "util/text/text.h"

namespace marlit::util::json {

inline constexpr bool kOmitEmpty = true;

// One member of a record: its JSON key and the struct member it maps to.
template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  bool omit_empty = false;
};

template <class T, class M>
constexpr Field<T, M> F(std::string_view key, M T::*member, bool omit_empty = false) {
  return {key, member, omit_empty};
}

// A struct's name (used in error texts) and its fields in declaration order.
template <class T, class... M>
struct FieldTable {
  std::string_view name;
  std::tuple<Field<T, M>...> fields;
};

template <class T, class... M>
constexpr FieldTable<T, M...> Fields(std::string_view name, Field<T, M>... fields) {
  return {name, {fields...}};
}

template <class T>
concept JsonRecord = requires(const T* p) {
  JsonFields(p);
};

namespace internal {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
constexpr bool Supported() {
  if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, std::string> ||
                std::is_same_v<T, bool> || kIsInteger<T> || std::is_same_v<T, double> ||
                JsonRecord<T>) {
    return true;
  } else if constexpr (IsOptional<T>::value || IsVector<T>::value) {
    return Supported<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return Supported<typename T::mapped_type>();
  } else {
    return false;
  }
}

// A type's name in error texts ("string", "[]string", "map[string]int", "interface {}").
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, Value>) {
    return "interface {}";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_same_v<T, unsigned>) {
    return "uint";
  } else if constexpr (kIsInteger<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else {
    return std::string(JsonFields(static_cast<const T*>(nullptr)).name);
  }
}

Value IntValue(std::int64_t i);
Value UintValue(std::uint64_t u);
// The number as error texts show it ("number 1.5").
std::string NumberWord(const Value& v);
// Whole value of a number (exact digits from the literal when there is one); false when it has a
// fraction or an exponent form, or lies outside the 64-bit range.
bool WholeNumber(const Value& v, std::int64_t* s, std::uint64_t* u, bool* is_unsigned);

// Decoding state: the struct being filled and the field path, for error texts naming the field.
struct DecodeContext {
  std::string_view struct_name;
  std::vector<std::string_view> path;
  std::optional<errors::Error> error;

  void TypeError(std::string_view what, std::string type);
};

template <class T>
bool IsEmpty(const T& x) {
  if constexpr (std::is_same_v<T, Value>) {
    return x.is_null();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !x;
  } else if constexpr (kIsInteger<T> || std::is_same_v<T, double>) {
    return x == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !x.has_value();
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                       IsStringMap<T>::value) {
    return x.empty();
  } else {
    return false;  // a record is never empty
  }
}

template <class T>
Value ToValueImpl(const T& x);

template <class T, class Tab>
Value RecordToValue(const T& x, const Tab& table) {
  Record r;
  r.reserve(std::tuple_size_v<decltype(table.fields)>);
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!(f.omit_empty && IsEmpty(x.*(f.member)))) {
                r.emplace_back(std::string(f.key), ToValueImpl(x.*(f.member)));
              }
            }(),
            ...);
      },
      table.fields);
  return Value::FromRecord(std::move(r));
}

template <class T>
Value ToValueImpl(const T& x) {
  if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, std::string> ||
                std::is_same_v<T, bool> || std::is_same_v<T, double>) {
    return Value(x);
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>) return IntValue(x);
    return UintValue(x);
  } else if constexpr (IsOptional<T>::value) {
    return x ? ToValueImpl(*x) : Value();
  } else if constexpr (IsVector<T>::value) {
    Array a;
    a.reserve(x.size());
    for (const auto& e : x) a.push_back(ToValueImpl(e));
    return Value(std::move(a));
  } else if constexpr (IsStringMap<T>::value) {
    Object o;
    for (const auto& [k, e] : x) o.emplace(k, ToValueImpl(e));
    return Value(std::move(o));
  } else {
    return RecordToValue(x, JsonFields(static_cast<const T*>(nullptr)));
  }
}

// `V` is Value (members may be moved out) or const Value (they are copied).
template <class V, class T>
void Decode(V& v, T* out, DecodeContext& ctx);

template <class V, class Members, class T, class Tab>
void DecodeMembers(Members& members, T* out, const Tab& table, DecodeContext& ctx) {
  // Plain names, not a structured binding: the lambdas below capture them (clang before 16
  // refuses to capture a binding).
  for (auto& member : members) {
    const std::string_view k = member.first;
    auto& val = member.second;
    bool done = false;
    auto visit = [&](const auto& f, bool fold) {
      if (done || !(fold ? text::EqualFold(f.key, k) : f.key == k)) return;
      done = true;
      ctx.path.push_back(f.key);
      Decode<V>(val, &(out->*(f.member)), ctx);
      ctx.path.pop_back();
    };
    std::apply([&](const auto&... f) { (visit(f, false), ...); }, table.fields);
    if (!done) std::apply([&](const auto&... f) { (visit(f, true), ...); }, table.fields);
  }
}

template <class V, class T>
void DecodeRecord(V& v, T* out, DecodeContext& ctx) {
  const auto table = JsonFields(static_cast<const T*>(nullptr));
  if (!v.is_object() && !v.is_record()) {
    ctx.TypeError(KindWord(v), std::string(table.name));
    return;
  }
  // Error texts name the innermost struct, then the field path from the top.
  const std::string_view outer_name = ctx.struct_name;
  ctx.struct_name = table.name;
  if (v.is_object()) {
    DecodeMembers<V>(v.as_object(), out, table, ctx);
  } else {
    DecodeMembers<V>(v.as_record(), out, table, ctx);
  }
  ctx.struct_name = outer_name;
}

template <class V, class T>
void DecodeInteger(V& v, T* out, DecodeContext& ctx) {
  if (!v.is_number()) {
    ctx.TypeError(KindWord(v), TypeName<T>());
    return;
  }
  std::int64_t s = 0;
  std::uint64_t u = 0;
  bool is_unsigned = false;
  bool fits = WholeNumber(v, &s, &u, &is_unsigned);
  if (fits) {
    if (is_unsigned) {
      fits = u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
      if (fits) *out = static_cast<T>(u);
    } else {
      fits = std::in_range<T>(s);
      if (fits) *out = static_cast<T>(s);
    }
  }
  if (!fits) ctx.TypeError(NumberWord(v), TypeName<T>());
}

template <class V, class T>
void Decode(V& v, T* out, DecodeContext& ctx) {
  constexpr bool kMove = !std::is_const_v<V>;
  if constexpr (std::is_same_v<T, Value>) {
    if constexpr (kMove) {
      *out = std::move(v);
    } else {
      *out = v;
    }
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out->reset();
      return;
    }
    if (!out->has_value()) out->emplace();
    Decode<V>(v, &**out, ctx);
  } else if (v.is_null()) {
    if constexpr (IsVector<T>::value || IsStringMap<T>::value) out->clear();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return ctx.TypeError(KindWord(v), "string");
    if constexpr (kMove) {
      *out = std::move(v.as_string());
    } else {
      *out = v.as_string();
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return ctx.TypeError(KindWord(v), "bool");
    *out = v.as_bool();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return ctx.TypeError(KindWord(v), "float64");
    *out = v.as_double();
  } else if constexpr (kIsInteger<T>) {
    DecodeInteger<V>(v, out, ctx);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return ctx.TypeError(KindWord(v), TypeName<T>());
    auto& in = v.as_array();
    out->clear();
    out->resize(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) Decode<V>(in[i], &(*out)[i], ctx);
  } else if constexpr (IsStringMap<T>::value) {
    auto fill = [&](auto& members) {
      for (auto& [k, e] : members) {
        typename T::mapped_type elem{};
        Decode<V>(e, &elem, ctx);
        out->insert_or_assign(k, std::move(elem));
      }
    };
    if (v.is_object()) {
      fill(v.as_object());
    } else if (v.is_record()) {
      fill(v.as_record());
    } else {
      ctx.TypeError(KindWord(v), TypeName<T>());
    }
  } else {
    DecodeRecord<V>(v, out, ctx);
  }
}

}  // namespace internal

// A record (or any supported member type) as a dynamic value; records give Record values.
template <class T>
Value ToValue(const T& x) {
  static_assert(internal::Supported<T>(), "type has no JSON mapping");
  return internal::ToValueImpl(x);
}

// Fills `*out` from a JSON-shaped value (as Parse gives), by the decoding rules above.
template <class T>
errors::Status FromValue(const Value& v, T* out) {
  static_assert(internal::Supported<T>(), "type has no JSON mapping");
  internal::DecodeContext ctx;
  internal::Decode<const Value>(v, out, ctx);
  if (ctx.error) return std::move(*ctx.error);
  return errors::Ok();
}

// Same, moving texts and values out of `v` instead of copying them.
template <class T>
errors::Status FromValue(Value&& v, T* out) {
  static_assert(internal::Supported<T>(), "type has no JSON mapping");
  internal::DecodeContext ctx;
  internal::Decode<Value>(v, out, ctx);
  if (ctx.error) return std::move(*ctx.error);
  return errors::Ok();
}

}  // namespace marlit::util::json
