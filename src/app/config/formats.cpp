#include "app/config/formats.h"

#include <fmt/format.h>

#include <utility>

#include "app/config/formats/parsers.h"
#include "util/text/text.h"

namespace marlit::app::config {

namespace {

using util::json::Array;
using util::json::Object;
using util::json::Value;

// Keys that differ only in letter case name the same field: their objects are merged, and for
// anything else the later value wins.
void Merge(Object& into, std::string key, Value v) {
  auto it = into.find(key);
  if (it != into.end() && it->second.is_object() && v.is_object()) {
    for (auto& [k, child] : v.as_object()) Merge(it->second.as_object(), k, std::move(child));
    return;
  }
  into.insert_or_assign(std::move(key), std::move(v));
}

// Objects get lower-case keys at every level; a later key wins over an earlier one that differs
// only in letter case.
errors::Result<Value> LowerKeys(const Value& v, int depth = 0) {
  if (depth > formats::kMaxDepth) return formats::TooDeep();
  if (v.is_object()) {
    Object out;
    for (const auto& [k, child] : v.as_object()) {
      auto c = LowerKeys(child, depth + 1);
      if (!c.ok()) return std::move(c).error();
      Merge(out, util::text::Lower(k), std::move(c).value());
    }
    return Value(std::move(out));
  }
  if (v.is_array()) {
    Array out;
    for (const auto& child : v.as_array()) {
      auto c = LowerKeys(child, depth + 1);
      if (!c.ok()) return std::move(c).error();
      out.push_back(std::move(c).value());
    }
    return Value(std::move(out));
  }
  return v;
}

}  // namespace

errors::Result<Value> ParseDocument(std::string_view format, std::string_view text) {
  errors::Result<Value> doc = errors::Error(fmt::format("Unsupported Config Type \"{}\"", format));
  if (format == "json") {
    doc = formats::ParseJSON(text);
  } else if (format == "yaml" || format == "yml") {
    doc = formats::ParseYAML(text);
  } else if (format == "toml") {
    doc = formats::ParseTOML(text);
  } else if (format == "properties" || format == "props" || format == "prop") {
    doc = formats::ParseProperties(text);
  } else if (format == "ini") {
    doc = formats::ParseINI(text);
  } else if (format == "env" || format == "dotenv") {
    doc = formats::ParseDotenv(text);
  }
  if (!doc.ok()) return doc;
  return LowerKeys(*doc);
}

}  // namespace marlit::app::config
