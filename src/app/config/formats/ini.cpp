// INI: [section] headers (dots nest), key = value or key: value, ; and # comments, quoted
// values, and inline comments after white space. Keys before any section are top-level.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "app/config/formats/parsers.h"

namespace marlit::app::config::formats {

using util::json::Object;
using util::json::Value;

namespace {

std::string_view Unquote(std::string_view v) {
  // Triple quotes are tested first, since the single-quote rule below also matches them and would
  // strip just one from each side. At least six characters are needed so that opening and closing
  // marks cannot overlap.
  if (v.size() >= 6 && v.substr(0, 3) == "\"\"\"" && v.substr(v.size() - 3) == "\"\"\"") {
    return v.substr(3, v.size() - 6);
  }
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

errors::Result<Value> ParseINI(std::string_view text) {
  Object root;
  std::string section;
  auto lines = Lines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = Trim(lines[n]);
    // A UTF-8 byte order mark would otherwise become part of the first key or hide a leading '['.
    if (n == 0 && line.substr(0, 3) == "\xEF\xBB\xBF") line = Trim(line.substr(3));
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) {
        return errors::Error(fmt::format("ini: line {}: unclosed section: {}", n + 1, line));
      }
      // The name stays in force until the next header; an empty one, "[]", returns to the top
      // level.
      section = std::string(Trim(line.substr(1, close - 1)));
      continue;
    }
    size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) {
      return errors::Error(
          fmt::format("ini: line {}: key-value delimiter not found: {}", n + 1, line));
    }
    std::string_view key = Unquote(Trim(line.substr(0, sep)));
    if (key.empty()) return errors::Error(fmt::format("ini: line {}: empty key", n + 1));
    std::string_view value = Trim(line.substr(sep + 1));
    bool quoted = !value.empty() && (value[0] == '"' || value[0] == '\'');
    // A value that opens with a quote is not searched for comments, so "a ; b" in quotes keeps its
    // semicolon.
    value = quoted ? Unquote(value) : CutInlineComment(value);
    // Under [log], level becomes "log.level", which SetPath splits into nested objects.
    std::string path = section.empty() ? std::string(key) : section + "." + std::string(key);
    SetPath(root, path, std::string(value));
  }
  return Value(std::move(root));
}

}  // namespace marlit::app::config::formats
