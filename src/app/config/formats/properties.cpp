// Java-style properties: key=value, key:value or key value; # and ! comments; a trailing
// backslash continues the line; \t \n \r \f \uXXXX escapes.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "app/config/formats/parsers.h"
#include "util/utf8/utf8.h"

namespace marlit::app::config::formats {

using util::json::Object;
using util::json::Value;

namespace {

// Errors name `line`, the first physical line of a continued entry. A character with no escape
// meaning stands for itself, so \: gives a colon, and a backslash at the very end is kept.
errors::Result<std::string> Unescape(std::string_view s, size_t line) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        std::string_view hex = s.substr(i + 1, 4);
        if (hex.size() != 4 || !IsDigits(hex, 16)) {
          return errors::Error(fmt::format("properties: line {}: invalid unicode escape", line));
        }
        util::utf8::Append(out, static_cast<char32_t>(std::stoul(std::string(hex), nullptr, 16)));
        i += 4;
        break;
      }
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

errors::Result<Value> ParseProperties(std::string_view text) {
  Object root;
  auto lines = Lines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    size_t first_line = n + 1;
    std::string_view head = Trim(lines[n]);
    // Past this test the line holds a non-blank character, so find_first_not_of below cannot
    // return npos, on which substr would throw.
    if (head.empty() || head[0] == '#' || head[0] == '!') continue;
    // Join continued lines: an odd number of trailing backslashes continues.
    std::string logical(lines[n].substr(lines[n].find_first_not_of(" \t\f")));
    auto continues = [](const std::string& s) {
      size_t k = 0;
      while (k < s.size() && s[s.size() - 1 - k] == '\\') ++k;
      return k % 2 == 1;
    };
    while (continues(logical) && n + 1 < lines.size()) {
      // A joined line is not tested for a comment mark, so its leading # becomes part of the
      // entry; a blank one adds nothing.
      logical.pop_back();
      std::string_view next = lines[++n];
      size_t start = next.find_first_not_of(" \t\f");
      if (start != std::string_view::npos) logical.append(next.substr(start));
    }
    if (continues(logical)) logical.pop_back();
    // The key ends at the first unescaped '=', ':' or white space.
    size_t i = 0;
    while (i < logical.size()) {
      char c = logical[i];
      // A backslash takes the next character with it: in a\=b=c the raw key is a\=b, unescaped
      // later to a=b, and the value is c. Unescaping before the split would lose that difference.
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '=' || c == ':' || c == ' ' || c == '\t' || c == '\f') break;
      ++i;
    }
    i = std::min(i, logical.size());
    std::string_view raw_key = std::string_view(logical).substr(0, i);
    std::string_view rest = std::string_view(logical).substr(i);
    size_t v = 0;
    while (v < rest.size() && (rest[v] == ' ' || rest[v] == '\t' || rest[v] == '\f')) ++v;
    // At most one separator is skipped, so "a = =b" has the value "=b"; a key alone gets an empty
    // value.
    if (v < rest.size() && (rest[v] == '=' || rest[v] == ':')) ++v;
    while (v < rest.size() && (rest[v] == ' ' || rest[v] == '\t' || rest[v] == '\f')) ++v;
    auto key = Unescape(raw_key, first_line);
    if (!key.ok()) return std::move(key).error();
    auto value = Unescape(rest.substr(v), first_line);
    if (!value.ok()) return std::move(value).error();
    SetPath(root, *key, std::move(value).value());
  }
  return Value(std::move(root));
}

}  // namespace marlit::app::config::formats
