#pragma once
// Scanning primitives shared by the path evaluator, the modifiers and the result forms. Every
// function takes a view and an index and never reads outside the view.

#include <cstddef>
#include <string>
#include <string_view>

namespace marlit::util::jsonpath::scan {

inline constexpr std::size_t kNpos = std::string_view::npos;

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// One past the closing quote of the string whose opening quote is at s[i]; kNpos if unterminated.
std::size_t StringEnd(std::string_view s, std::size_t i);
// One past a strict JSON number starting at s[i]; kNpos if there is none.
std::size_t NumberEnd(std::string_view s, std::size_t i);
// One past the value starting at s[i]. Containers are matched by counting brackets only; scalars
// must be well-formed. kNpos when unterminated or when s[i] starts no value.
std::size_t ValueEnd(std::string_view s, std::size_t i);
// The first complete value of s (leading whitespace skipped), or an empty view.
std::string_view FirstValue(std::string_view s);

// Decodes the inside of a JSON string (without its quotes) and appends it to out.
void AppendUnescaped(std::string_view inner, std::string* out);
inline std::string Unescaped(std::string_view inner) {
  std::string out;
  AppendUnescaped(inner, &out);
  return out;
}
// The inside of a JSON string equals `text` once decoded; allocates only for escaped input.
bool KeyEquals(std::string_view inner, std::string_view text);
// Appends `text` as a JSON string; invalid UTF-8 becomes U+FFFD so the output is always valid.
void AppendQuoted(std::string_view text, std::string* out);

// The first index from s[i] on where stop(index, depth) holds, `depth` being the bracket depth
// after that character. Path text is walked: escaped characters and quoted texts are skipped,
// "(", "[" and "{" open alike, and a closing bracket never takes the depth below 0. s.size() when
// `stop` never holds; kNpos at a quoted text that does not end.
template <class F>
std::size_t FindWithDepth(std::string_view s, std::size_t i, F&& stop) {
  std::size_t depth = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '"') {
      const std::size_t end = StringEnd(s, i);
      if (end == kNpos) return kNpos;
      i = end - 1;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    if (stop(i, depth)) return i;
  }
  return s.size();
}

// Wildcard match: "*" any run, "?" one UTF-8 character, a backslash makes the next one literal.
bool WildMatch(std::string_view text, std::string_view pattern);

// The number of a JSON number literal; +-inf or +-0 beyond the double range.
double ParseNumber(std::string_view literal);

bool Valid(std::string_view s);

enum class Walk { kEnd, kStopped, kMalformed };

// Calls f(key inside its quotes, escapes kept; value) for each member of the object starting at
// obj[0] == '{' until f returns false.
template <class F>
Walk ForEachMember(std::string_view obj, F&& f) {
  std::size_t i = SkipSpace(obj, 1);
  if (i < obj.size() && obj[i] == '}') return Walk::kEnd;
  while (true) {
    if (i >= obj.size() || obj[i] != '"') return Walk::kMalformed;
    std::size_t key_end = StringEnd(obj, i);
    if (key_end == kNpos) return Walk::kMalformed;
    std::string_view key = obj.substr(i + 1, key_end - i - 2);
    i = SkipSpace(obj, key_end);
    if (i >= obj.size() || obj[i] != ':') return Walk::kMalformed;
    i = SkipSpace(obj, i + 1);
    std::size_t end = ValueEnd(obj, i);
    if (end == kNpos) return Walk::kMalformed;
    // A value counts only when a separator follows it ("01" is no 0).
    std::size_t after = SkipSpace(obj, end);
    if (after >= obj.size() || (obj[after] != ',' && obj[after] != '}')) return Walk::kMalformed;
    if (!f(key, obj.substr(i, end - i))) return Walk::kStopped;
    if (obj[after] == '}') return Walk::kEnd;
    i = SkipSpace(obj, after + 1);
  }
}

// Calls f(element) for each element of the array starting at arr[0] == '[' until f returns false.
template <class F>
Walk ForEachElement(std::string_view arr, F&& f) {
  std::size_t i = SkipSpace(arr, 1);
  if (i < arr.size() && arr[i] == ']') return Walk::kEnd;
  while (true) {
    std::size_t end = ValueEnd(arr, i);
    if (end == kNpos) return Walk::kMalformed;
    std::size_t after = SkipSpace(arr, end);
    if (after >= arr.size() || (arr[after] != ',' && arr[after] != ']')) return Walk::kMalformed;
    if (!f(arr.substr(i, end - i))) return Walk::kStopped;
    if (arr[after] == ']') return Walk::kEnd;
    i = SkipSpace(arr, after + 1);
  }
}

}  // namespace marlit::util::jsonpath::scan
