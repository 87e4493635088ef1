// TOML
#include <fmt/format.h>
#include <toml++/toml.h>

#include <sstream>
#include <utility>

#include "app/config/formats/parsers.h"

namespace marlit::app::config::formats {

using util::json::Array;
using util::json::Number;
using util::json::Object;
using util::json::Value;

namespace {

// Recurses through tables and arrays, and the first error ends the whole conversion. The root is
// depth 0, so a value at depth 64 is still accepted and one at 65 is refused.
errors::Result<Value> FromToml(const toml::node& node, int depth) {
  if (depth > kMaxDepth) return TooDeep();
  if (const auto* t = node.as_table()) {
    Object out;
    for (const auto& [k, child] : *t) {
      auto c = FromToml(child, depth + 1);
      if (!c.ok()) return std::move(c).error();
      out.insert_or_assign(std::string(k.str()), std::move(c).value());
    }
    return Value(std::move(out));
  }
  if (const auto* a = node.as_array()) {
    Array out;
    for (const auto& child : *a) {
      auto c = FromToml(child, depth + 1);
      if (!c.ok()) return std::move(c).error();
      out.push_back(std::move(c).value());
    }
    return Value(std::move(out));
  }
  // Each as_ call gives null unless the node has exactly that type, so 3 stays an integer while
  // 3.0 becomes a floating-point Number.
  if (const auto* i = node.as_integer()) return Value::Int(i->get());
  if (const auto* f = node.as_floating_point()) return Value(Number{f->get(), ""});
  if (const auto* b = node.as_boolean()) return Value(b->get());
  if (const auto* s = node.as_string()) return Value(s->get());
  // Dates and times are kept as their TOML text.
  std::ostringstream out;
  // visit passes the node as its concrete type, whose stream operator writes the TOML form.
  node.visit([&](const auto& n) { out << n; });
  return Value(out.str());
}

}  // namespace

errors::Result<Value> ParseTOML(std::string_view text) {
  try {
    // Syntax errors arrive as exceptions and are turned into an Error here; the depth error from
    // FromToml comes back as an ordinary result.
    toml::table table = toml::parse(text);
    return FromToml(table, 0);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return errors::Error(
        fmt::format("toml: line {}, column {}: {}", where.line, where.column, e.description()));
  }
}

}  // namespace marlit::app::config::formats
