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

#include <concepts>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "config/fields.h"
#include "util/json/record.h"
#include "util/json/value.h"
#include "util/text/text.h"

namespace marlit::app::config {

// Field paths ("Log.HookLevels") of the lists a configuration file gave, even empty.
using GivenLists = std::set<std::string, std::less<>>;

class Decoder {
 public:
  void Decode(const util::json::Value& v, const std::string& name, std::string& out);
  void Decode(const util::json::Value& v, const std::string& name, bool& out);
  void Decode(const util::json::Value& v, const std::string& name, std::int64_t& out);
  void Decode(const util::json::Value& v, const std::string& name, std::uint64_t& out);
  void Decode(const util::json::Value& v, const std::string& name, std::uint16_t& out);
  // A list that is given (anything but null) is noted in given_lists(), also when it is empty.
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
      const util::json::Value* child = v.Find(util::text::Lower(f.key));
      if (child == nullptr) return;
      std::string path = name.empty() ? std::string(f.key) : name + "." + std::string(f.key);
      Decode(*child, path, out.*(f.member));
    };
    std::apply([&](const auto&... f) { (field(f), ...); }, table.fields);
  }

  // Every error found, in field order; empty when the decoding succeeded.
  const std::vector<std::string>& errors() const { return errors_; }
  // Field paths of the lists the tree gave ("Log.HookLevels").
  const GivenLists& given_lists() const { return given_lists_; }

  static std::string KindName(const util::json::Value& v);

 private:
  void Fail(const std::string& name, const std::string& what);
  void Unconvertible(const std::string& name, const char* type, const util::json::Value& v);
  std::vector<std::string> errors_;
  GivenLists given_lists_;
};

// ---- printing

// Records back into JSON values. An empty list prints as [] when the file gave it and as null
// when it did not; a list with entries is always given.
class Printer {
 public:
  explicit Printer(const GivenLists& given) : given_(given) {}

  util::json::Value ToValue(const std::string& s, const std::string& name) const;
  util::json::Value ToValue(bool b, const std::string& name) const;
  util::json::Value ToValue(std::int64_t i, const std::string& name) const;
  util::json::Value ToValue(std::uint64_t u, const std::string& name) const;
  util::json::Value ToValue(std::uint16_t u, const std::string& name) const;
  util::json::Value ToValue(const std::vector<std::string>& list, const std::string& name) const;

  template <class T>
  util::json::Value ToValue(const std::optional<T>& o, const std::string& name) const {
    return o ? ToValue(*o, name) : util::json::Value();
  }

  template <util::json::JsonRecord R>
  util::json::Value ToValue(const R& r, const std::string& name) const {
    util::json::Record out;
    const auto table = JsonFields(static_cast<const R*>(nullptr));
    auto field = [&](const auto& f) {
      if (f.omit_empty && util::json::internal::IsEmpty(r.*(f.member))) return;
      std::string path = name.empty() ? std::string(f.key) : name + "." + std::string(f.key);
      out.emplace_back(std::string(f.key), ToValue(r.*(f.member), path));
    };
    std::apply([&](const auto&... f) { (field(f), ...); }, table.fields);
    return util::json::Value::FromRecord(std::move(out));
  }

 private:
  const GivenLists& given_;
};

}  // namespace marlit::app::config
