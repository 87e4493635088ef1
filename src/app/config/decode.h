#pragma once
// Lenient decoding of a parsed configuration tree into the records, and the records back into
// JSON values for printing.
//
// Decoding is weakly typed: a number or boolean given as text is converted ("5", "true", "0x10"),
// a number is written as text where text is expected, a text where a list is expected is split at
// every comma ("a,b" gives two entries, "" none), and a single value becomes a one-entry list.
// Keys are looked up in lower case (the tree's keys are lower case); absent keys and nulls leave
// the field as it is. Errors name the field by its path ("Log.Level"). Records are walked through
// their JSON field tables (JsonFields).

#include <cctype>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "config/fields.h"
#include "util/json/record.h"
#include "util/json/value.h"

namespace marlit::app::config {

class Decoder {
 public:
  void Decode(const util::json::Value& v, const std::string& name, std::string& out);
  void Decode(const util::json::Value& v, const std::string& name, bool& out);
  void Decode(const util::json::Value& v, const std::string& name, std::int64_t& out);
  void Decode(const util::json::Value& v, const std::string& name, std::uint64_t& out);
  void Decode(const util::json::Value& v, const std::string& name, std::uint16_t& out);
  void Decode(const util::json::Value& v, const std::string& name, std::vector<std::string>& out);

  template <class T>
  void Decode(const util::json::Value& v, const std::string& name, std::optional<T>& out) {
    if (v.is_null()) return;
    T value = out.value_or(T{});
    size_t before = errors_.size();
    Decode(v, name, value);
    if (errors_.size() == before) out = std::move(value);
  }

  template <util::json::JsonRecord R>
  void Decode(const util::json::Value& v, const std::string& name, R& out) {
    if (v.is_null()) return;
    if (!v.is_object()) {
      Fail(name, "expected a map, got '" + KindName(v) + "'");
      return;
    }
    const auto table = JsonFields(static_cast<const R*>(nullptr));
    auto field = [&](const auto& f) {
      const util::json::Value* child = v.Find(Lower(f.key));
      if (child == nullptr) return;
      std::string path = name.empty() ? std::string(f.key) : name + "." + std::string(f.key);
      Decode(*child, path, out.*(f.member));
    };
    std::apply([&](const auto&... f) { (field(f), ...); }, table.fields);
  }

  // Every error found, in field order; empty when the decoding succeeded.
  const std::vector<std::string>& errors() const { return errors_; }

  static std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  static std::string KindName(const util::json::Value& v);

 private:
  void Fail(const std::string& name, const std::string& what);
  void Unconvertible(const std::string& name, const char* type, const util::json::Value& v);
  std::vector<std::string> errors_;
};

// ---- printing

util::json::Value ToValue(const std::string& s);
util::json::Value ToValue(bool b);
util::json::Value ToValue(std::int64_t i);
util::json::Value ToValue(std::uint64_t u);
util::json::Value ToValue(std::uint16_t u);
// An empty list is written as null: a list the file did not give.
util::json::Value ToValue(const std::vector<std::string>& list);

template <class T>
util::json::Value ToValue(const std::optional<T>& o) {
  return o ? ToValue(*o) : util::json::Value();
}

template <util::json::JsonRecord R>
util::json::Value ToValue(const R& r) {
  util::json::Record out;
  const auto table = JsonFields(static_cast<const R*>(nullptr));
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (f.omit_empty && util::json::internal::IsEmpty(r.*(f.member))) return;
              out.emplace_back(std::string(f.key), ToValue(r.*(f.member)));
            }(),
            ...);
      },
      table.fields);
  return util::json::Value::FromRecord(std::move(out));
}

}  // namespace marlit::app::config
