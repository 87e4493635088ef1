// YAML (core schema resolution of plain scalars, as YAML 1.2 decoders give them)
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "app/config/formats/parsers.h"

namespace marlit::app::config::formats {

using util::json::Array;
using util::json::Number;
using util::json::Object;
using util::json::Value;

namespace {

// An empty result means "not an integer", and YamlScalar then tries the next form. Leading zeros
// do not select octal: 010 is 10, while 0o10 is 8.
std::optional<Value> YamlInt(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  // A bare 0x is too short to count as a prefix; it goes on as decimal and fails the digit test at
  // the x.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o')) {
    if (s[0] == '-' || s[0] == '+') return std::nullopt;  // the core schema signs decimals only
    base = body[1] == 'x' ? 16 : 8;
    body.remove_prefix(2);
  }
  if (!IsDigits(body, base)) return std::nullopt;
  // With 128 bits the next multiply-and-add cannot overflow, because the loop leaves as soon as
  // the value passes 2^63.
  unsigned __int128 acc = 0;
  for (char c : body) {
    // IsDigits has already admitted the characters, so a letter here is a hex digit: 0x1f gives 1
    // * 16 + 15 = 31.
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    acc = acc * base + d;
    // The bound is one above the int64 maximum because -9223372036854775808 still fits; the sign
    // is settled after the loop.
    if (acc > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return Value(Number{std::strtod(std::string(s).c_str(), nullptr), ""});
    }
  }
  // Only a positive 2^63 can get here: it has no int64 form and becomes a double.
  if (!neg && acc > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
    return Value(Number{static_cast<double>(acc), ""});
  }
  // Negating in 128 bits matters for 2^63, which does not fit an int64 until it has its minus
  // sign.
  auto i =
      static_cast<std::int64_t>(neg ? -static_cast<__int128>(acc) : static_cast<__int128>(acc));
  return Value::Int(i);
}

std::optional<Value> YamlFloat(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return Value(Number{std::numeric_limits<double>::infinity(), ""});
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    return Value(Number{-std::numeric_limits<double>::infinity(), ""});
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return Value(Number{std::numeric_limits<double>::quiet_NaN(), ""});
  }
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t whole = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = digits();
    // "1." and ".5" are numbers, but a lone "." is not.
    if (whole == 0 && frac == 0) return std::nullopt;
  } else if (whole == 0) {
    return std::nullopt;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // strtod would also take words such as "inf" and hexadecimal text; the scan above has left only
  // plain decimal forms for it.
  return Value(Number{std::strtod(std::string(s).c_str(), nullptr), ""});
}

// Resolution applies to plain scalars and standard tags, so a plain 8080 becomes a number and a
// quoted "8080" stays a string.
Value YamlScalar(const YAML::Node& node) {
  const std::string& s = node.Scalar();
  const std::string& tag = node.Tag();
  if (tag != "?" && tag.rfind("tag:yaml.org,2002:", 0) != 0) return Value(s);  // quoted or custom
  if (tag == "tag:yaml.org,2002:str") return Value(s);
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    // Under another standard tag the null spellings are kept as text.
    return tag == "?" || tag == "tag:yaml.org,2002:null" ? Value() : Value(s);
  }
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  // Integers go first, since the float pattern matches them too and would turn 8080 into a double.
  if (auto i = YamlInt(s)) return *i;
  if (auto f = YamlFloat(s)) return *f;
  return Value(s);
}

errors::Result<Value> FromYaml(const YAML::Node& node, int depth) {
  if (depth > kMaxDepth) return TooDeep();
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value();
    case YAML::NodeType::Scalar:
      return YamlScalar(node);
    case YAML::NodeType::Sequence: {
      Array out;
      for (const auto& child : node) {
        auto c = FromYaml(child, depth + 1);
        if (!c.ok()) return std::move(c).error();
        out.push_back(std::move(c).value());
      }
      return Value(std::move(out));
    }
    case YAML::NodeType::Map: {
      Object out;
      for (const auto& kv : node) {
        // Keys are not resolved: a key written 1 or true keeps that text. A sequence or mapping
        // used as a key becomes its YAML text.
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
        auto c = FromYaml(kv.second, depth + 1);
        if (!c.ok()) return std::move(c).error();
        out.insert_or_assign(std::move(key), std::move(c).value());
      }
      return Value(std::move(out));
    }
  }
  return Value();
}

}  // namespace

errors::Result<Value> ParseYAML(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return errors::Error(e.what());
  }
  // An empty document counts as an empty configuration, not as a null value.
  if (root.IsNull() || !root.IsDefined()) return Value(Object{});
  if (!root.IsMap()) return errors::Error("the document is not a YAML mapping");
  // Reading nodes and YAML::Dump can throw as well, so the conversion needs its own handler.
  try {
    return FromYaml(root, 0);
  } catch (const YAML::Exception& e) {
    return errors::Error(e.what());
  }
}

}  // namespace marlit::app::config::formats
