#pragma once
// The one dynamic value of the worker: what JSON decodes into, what templates and scripts produce,
// and what gets encoded back. Objects keep their keys in ascending byte order (std::map), which is
// also the order the encoder writes them in. Records (typed structs turned into values) keep their
// members in declaration order instead.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace marlit::util::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;
// Members in declaration order; encoded in that order, never sorted.
using Record = std::vector<std::pair<std::string, Value>>;

// A JSON number. `literal` holds the text it was decoded from, so a number that passes through the
// worker unchanged is written back exactly as it came (integers beyond 2^53 stay exact); numbers
// computed by the worker have no literal and are written in shortest round-trip form.
struct Number {
  double value = 0;
  std::string literal;
  bool operator==(const Number& o) const { return value == o.value; }
};

// A point in time (script Date values), millisecond precision.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

// A script function value: it exists as a value but cannot be encoded as JSON.
struct Function {
  std::string source;
  bool operator==(const Function&) const = default;
};

enum class Kind {
  kNull,
  kBool,
  kNumber,
  kInt,
  kString,
  kArray,
  kObject,
  kRecord,
  kTime,
  kFunction
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}                           // NOLINT
  Value(bool b) : v_(b) {}                           // NOLINT
  Value(double d) : v_(Number{d, {}}) {}             // NOLINT
  Value(Number n) : v_(std::move(n)) {}              // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(Array a) : v_(std::move(a)) {}               // NOLINT
  Value(Object o) : v_(std::move(o)) {}              // NOLINT
  Value(Time t) : v_(t) {}                           // NOLINT
  Value(Function f) : v_(std::move(f)) {}            // NOLINT
  // Whole numbers of any integral type become JSON numbers (doubles), as decoding would give them.
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) : v_(Number{static_cast<double>(i), {}}) {}  // NOLINT

  // The 64-bit integer kind that scripts produce (whole numbers within +-2^53).
  static Value Int(std::int64_t i) {
    Value v;
    v.v_ = i;
    return v;
  }
  static Value FromRecord(Record r) {
    Value v;
    v.v_ = std::move(r);
    return v;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber || kind() == Kind::kInt; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }
  bool is_record() const { return kind() == Kind::kRecord; }

  bool as_bool() const { return std::get<bool>(v_); }
  // Either number kind as a double.
  double as_double() const {
    return kind() == Kind::kInt ? static_cast<double>(std::get<std::int64_t>(v_))
                                : std::get<Number>(v_).value;
  }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }
  const Record& as_record() const { return std::get<Record>(v_); }
  Record& as_record() { return std::get<Record>(v_); }
  Time as_time() const { return std::get<Time>(v_); }
  const Function& as_function() const { return std::get<Function>(v_); }

  // Object member or nullptr (also when this is not an object).
  const Value* Find(std::string_view key) const {
    if (!is_object()) return nullptr;
    auto it = as_object().find(key);
    return it == as_object().end() ? nullptr : &it->second;
  }

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  std::variant<std::monostate, bool, Number, std::int64_t, std::string, Array, Object, Record, Time,
               Function>
      v_;
};

// The word for a value's kind in decoding errors: "null", "bool", "number", "string", "array",
// "object", "function"; a point in time travels as text, so it is a "string".
std::string_view KindWord(const Value& v);

}  // namespace marlit::util::json
