/*
 * Builds request targets as text. The escaping functions walk their input byte by byte and differ
 * only in which bytes they keep, so multi-byte UTF-8 characters come out as several %XX groups.
 * Operations encode path segments and parameters first, and Url::String then joins the parts,
 * escaping the path itself only when no encoded form was given.
 */
#include "api/url.h"

#include <fmt/format.h>

namespace marlit::api {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// The set is shared by both path encoders; "/" is in it, so the segment encoder has to exclude
// that byte itself.
bool KeptInPath(unsigned char c) {
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return IsUnreserved(c);
  }
}

// Writes the high four bits, then the low four: byte 0xE9 gives "%E9". The unsigned parameter
// keeps the table index within 0 to 15 for bytes above 0x7F.
void AppendEscaped(std::string* out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out->push_back('%');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 0xF]);
}

}  // namespace

std::string Url::String() const {
  const std::string escaped = raw_path.empty() ? EscapePath(path) : std::string();
  // Refers to whichever text applies without copying it; the local string must therefore outlive
  // p.
  const std::string& p = raw_path.empty() ? escaped : raw_path;
  std::string out;
  out.reserve(scheme.size() + 3 + host.size() + 1 + p.size() + 1 + raw_query.size());
  out.append(scheme).append("://").append(host);
  if (p.empty() || p.front() != '/') out.push_back('/');
  out += p;
  if (!raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // "%" is not kept, so a path that is already encoded would be encoded twice: "%2F" becomes
    // "%252F". Such a path belongs in raw_path.
    if (KeptInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(&out, c);
    }
  }
  return out;
}

errors::Result<std::string> EscapePathSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") {
    return errors::Error(fmt::format("无效的路径参数:\"{}\"", segment));
  }
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (c != '/' && KeptInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(&out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // A literal "+" is escaped to "%2B", which keeps it apart from the "+" that stands for a
    // space: "a +b" gives "a+%2Bb".
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(&out, c);
    }
  }
  return out;
}

std::string FormEncode(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [name, value] : params) {  // std::map iterates in name order
    // Each pair writes at least "=", so the text is empty only before the first pair, even when a
    // name is empty.
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(name);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

}  // namespace marlit::api
