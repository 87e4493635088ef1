// What the line formats (properties, INI, dotenv) share.
#include <cctype>

#include "app/config/formats/parsers.h"
#include "util/text/text.h"

namespace marlit::app::config::formats {

using util::json::Object;
using util::json::Value;

std::string_view Trim(std::string_view s) { return util::text::Trim(s, util::text::kCSpace); }

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

errors::Error TooDeep() { return errors::Error("document nested too deeply"); }

// Flat formats name nested keys with dots ("log.level"): build the nested objects.
void SetPath(Object& root, std::string_view key, std::string value) {
  Object* at = &root;
  while (true) {
    size_t dot = key.find('.');
    if (dot == std::string_view::npos) break;
    Value& next = (*at)[std::string(key.substr(0, dot))];
    if (!next.is_object()) next = Value(Object{});
    at = &next.as_object();
    key.remove_prefix(dot + 1);
  }
  (*at).insert_or_assign(std::string(key), Value(std::move(value)));
}

bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    int d = std::isdigit(static_cast<unsigned char>(c))    ? c - '0'
            : std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                           : 99;
    if (d >= base) return false;
  }
  return true;
}

// Cuts a comment that starts after white space (a '#' or ';' inside a value is kept).
std::string_view CutInlineComment(std::string_view v) {
  for (size_t i = 1; i < v.size(); ++i) {
    if ((v[i] == '#' || v[i] == ';') && (v[i - 1] == ' ' || v[i - 1] == '\t')) {
      return Trim(v.substr(0, i));
    }
  }
  return v;
}

}  // namespace marlit::app::config::formats
