/*
 * Renders a log line either as key=value text or as a JSON object, each ended by a newline. Both
 * forms take the extra members from Fields, which moves clashing names aside, and add time,
 * message and level themselves. In text, values other than the level pass through TextValue, which
 * leaves plain ones bare and has Quote escape the rest. FormatTime makes a timestamp in the local
 * zone. Nothing is kept between calls.
 */
#include "logger/format.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <ctime>
#include <vector>

#include "util/json/json.h"
#include "util/json/value.h"
#include "util/utf8/utf8.h"

namespace marlit::logger {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable code points: letters, marks, numbers, punctuation, symbols and the ASCII space (no
// other space).
bool IsPrint(char32_t r) {
  if (r == U' ') return true;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) &
          (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

// Spaces, equals signs and quotes force quoting, so a bare value cannot be mistaken for several
// pairs. Bytes outside ASCII force it too; an empty value stays bare.
bool NeedsQuoting(std::string_view s) {
  for (char c : s) {
    bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!bare) return true;
  }
  return false;
}

// The entry's members with the fixed keys first; a field that would clash with one of them is
// kept under "fields.<name>" so no member is lost or doubled.
std::map<std::string, std::string> Fields(const Line& line) {
  // A sorted map, so the extra members of a text line come out in key order, whatever order they
  // were given in.
  std::map<std::string, std::string> out;
  if (line.fields == nullptr) return out;
  for (const auto& [k, v] : *line.fields) {
    if (k == "time" || k == "msg" || k == "level") {
      out["fields." + k] = v;
    } else {
      out[k] = v;
    }
  }
  return out;
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round; whole seconds must never run ahead of the instant.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (tm.tm_gmtoff == 0) return out + "Z";
  long zone = tm.tm_gmtoff / 60;  // whole minutes; a sub-minute offset shows as +00:00
  char sign = zone < 0 ? '-' : '+';
  // The sign is split off first because division and remainder keep it: an offset of -12600 s is
  // -210 minutes, written as -03:30.
  if (zone < 0) zone = -zone;
  return out + fmt::format("{}{:02d}:{:02d}", sign, zone / 60, zone % 60);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    char32_t r = 0;
    const size_t width = util::utf8::Decode(s, 0, &r);
    // Bytes that do not decode are escaped one at a time, and decoding resumes at the next byte,
    // so none is lost: 0xff becomes \xff.
    if (width == 0) {
      // Unsigned, because a negative char would shift to a negative index into the digits.
      auto c = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      s.remove_prefix(1);
      continue;
    }
    if (r == U'"' || r == U'\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(0, width));
    } else {
      switch (r) {
        case U'\a':
          out += "\\a";
          break;
        case U'\b':
          out += "\\b";
          break;
        case U'\f':
          out += "\\f";
          break;
        case U'\n':
          out += "\\n";
          break;
        case U'\r':
          out += "\\r";
          break;
        case U'\t':
          out += "\\t";
          break;
        case U'\v':
          out += "\\v";
          break;
        default:
          if (r < U' ' || r == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
          }
      }
    }
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

std::string TextValue(std::string_view s) { return NeedsQuoting(s) ? Quote(s) : std::string(s); }

std::string FormatText(const Line& line) {
  std::string out;
  out += "time=";
  // A time from FormatTime contains colons and therefore appears in quotes.
  out += TextValue(line.time);
  out += " level=";
  out += LevelName(line.level);
  // An empty message is left out here, whereas the JSON form keeps the member.
  if (!line.msg.empty()) {
    out += " msg=";
    out += TextValue(line.msg);
  }
  for (const auto& [k, v] : Fields(line)) {
    out += ' ';
    out += k;
    out += '=';
    out += TextValue(v);
  }
  out += '\n';
  return out;
}

errors::Result<std::string> FormatJSON(const Line& line) {
  util::json::Object obj;
  for (auto& [k, v] : Fields(line)) obj.emplace(k, util::json::Value(v));
  // emplace does not replace an existing key; these three get in because Fields has already
  // renamed any member that bears their names.
  obj.emplace("time", util::json::Value(line.time));
  obj.emplace("msg", util::json::Value(line.msg));
  obj.emplace("level", util::json::Value(LevelName(line.level)));
  auto text = util::json::Marshal(util::json::Value(std::move(obj)));
  // A failed conversion is returned to the caller, with no partial text.
  if (!text.ok()) return std::move(text).error();
  std::string out = std::move(text).value();
  out += '\n';
  return out;
}

}  // namespace marlit::logger
