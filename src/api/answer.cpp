/*
 * Turns a platform response into a Status, with the body, trimmed of Unicode white space, as the
 * error text. Trimming matches UTF-8 byte sequences directly, from both ends.
 */
#include "api/answer.h"

#include <cstddef>

namespace marlit::api {
namespace {

bool SpaceAt(std::string_view s, size_t pos, size_t* len) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = u(pos);
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    *len = 1;
    return true;
  }
  if (c == 0xC2 && pos + 1 < s.size() && (u(pos + 1) == 0x85 || u(pos + 1) == 0xA0)) {
    *len = 2;
    return true;
  }
  if (pos + 2 < s.size()) {
    // The bytes E3 80 80 give 0x3000, the ideographic space; `three` rejects sequences whose lead
    // or continuation bytes are malformed.
    unsigned cp = ((c & 0x0Fu) << 12) | ((u(pos + 1) & 0x3Fu) << 6) | (u(pos + 2) & 0x3Fu);
    bool three = (c & 0xF0) == 0xE0 && (u(pos + 1) & 0xC0) == 0x80 && (u(pos + 2) & 0xC0) == 0x80;
    if (three && (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                  cp == 0x202F || cp == 0x205F || cp == 0x3000)) {
      *len = 3;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && SpaceAt(s, 0, &len)) s.remove_prefix(len);
  while (!s.empty()) {
    bool trimmed = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      // Tries each possible encoded length from the end; len == n ensures the space found there
      // reaches exactly to the end.
      if (SpaceAt(s, s.size() - n, &len) && len == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  return std::string(s);
}

errors::Status FromStatus(const Response& r) {
  if (r.status_code >= 200 && r.status_code <= 204) return errors::Ok();
  return errors::New(TrimSpace(r.body));
}

}  // namespace marlit::api
