/*
 * Folds ASCII case and trims by plain byte arithmetic, so the locale plays no part and bytes above
 * 0x7F, such as those of UTF-8 letters, pass through unchanged.
 */
#include "util/text/text.h"

namespace marlit::util::text {

namespace {

char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
char UpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s, std::string_view set) {
  const std::size_t first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  // A character outside the set exists here, so the second search cannot fail: " a b " gives first
  // 1, last 3 and length 3.
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperChar(c);
  return out;
}

}  // namespace marlit::util::text
