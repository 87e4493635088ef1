// dotenv: NAME=VALUE lines, optional "export ", # comments, single quotes literal, double
// quotes with \n \r \t \" \\ escapes, inline comments after white space. Names may hold dots.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "app/config/formats/parsers.h"

namespace marlit::app::config::formats {

using util::json::Object;
using util::json::Value;

errors::Result<Value> ParseDotenv(std::string_view text) {
  Object root;
  auto lines = Lines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = Trim(lines[n]);
    if (line.empty() || line[0] == '#') continue;
    // Trimming again allows extra spaces between "export" and the name.
    if (line.substr(0, 7) == "export ") line = Trim(line.substr(7));
    // The first '=' or ':' separates, so later ones stay in the value: A=b:c gives "b:c".
    size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) {
      return errors::Error(fmt::format("dotenv: line {}: no '=' after the name: {}", n + 1, line));
    }
    std::string_view key = Trim(line.substr(0, sep));
    if (key.empty()) return errors::Error(fmt::format("dotenv: line {}: empty name", n + 1));
    std::string_view raw = Trim(line.substr(sep + 1));
    std::string value;
    if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
      char q = raw[0];
      size_t i = 1;
      bool closed = false;
      for (; i < raw.size(); ++i) {
        char c = raw[i];
        // Scanning ends at the matching quote and the rest of the line is ignored, so a '#' inside
        // the quotes is kept.
        if (c == q) {
          closed = true;
          break;
        }
        if (q == '"' && c == '\\' && i + 1 < raw.size()) {
          // Stepping over the escaped character keeps \" from closing the value. Characters other
          // than n, r and t stand for themselves, and single-quoted text never gets here.
          char e = raw[++i];
          value += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
          continue;
        }
        value += c;
      }
      if (!closed) {
        return errors::Error(fmt::format("dotenv: line {}: unterminated quoted value", n + 1));
      }
    } else {
      value = std::string(CutInlineComment(raw));
    }
    // Dots in the name build nested objects, and a repeated name overwrites the earlier value.
    SetPath(root, key, std::move(value));
  }
  return Value(std::move(root));
}

}  // namespace marlit::app::config::formats
