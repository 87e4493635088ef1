/*
 * Finds the boundaries of JSON values directly in the text, without building a tree, and converts
 * strings and numbers between their written and decoded forms. The functions that look for an end
 * take the index of a value's first byte and return the index just past it, or kNpos. They come in
 * two strengths: ValueEnd does just enough to skip a value, while Valid checks the full grammar
 * and uses the stricter ValidStringEnd. No state is kept between calls, and produced text is
 * appended to the caller's string.
 */
#include "util/jsonpath/scanner.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "util/jsonpath/jsonpath.h"
#include "util/utf8/utf8.h"

namespace marlit::util::jsonpath::scan {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[i..i+4), or -1.
int Hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    int h = HexValue(s[k]);
    if (h < 0) return -1;
    // "00e9" runs through 0, 0, 14 and 14 * 16 + 9 = 233.
    v = v * 16 + h;
  }
  return v;
}

// Skipping values is most of a lookup's work: a table lookup per byte beats both memchr (JSON
// strings are short) and word-at-a-time tests (structural characters are dense).
template <unsigned char... C>
struct ByteSet {
  // Built at compile time, one table per set of characters. Lookups cast to unsigned char first,
  // since a byte above 0x7F could otherwise be a negative index.
  static constexpr std::array<bool, 256> kHas = [] {
    std::array<bool, 256> t{};
    ((t[C] = true), ...);
    return t;
  }();
};

// Index of the first of the characters C at or after s[j], or s.size().
template <unsigned char... C>
std::size_t FindAny(std::string_view s, std::size_t j) {
  const char* p = s.data();
  std::size_t n = s.size();
  while (j < n && !ByteSet<C...>::kHas[static_cast<unsigned char>(p[j])]) ++j;
  return j;
}

std::size_t LiteralEnd(std::string_view s, std::size_t i, std::string_view word) {
  // substr shortens the count at the end of s, so a cut-off "tru" compares unequal. What follows
  // the word is not looked at: "truex" ends after the e, and the caller has to reject the x.
  return s.substr(i, word.size()) == word ? i + word.size() : kNpos;
}

// One past a valid JSON string at s[i] (strict: escapes, control characters, UTF-8), or kNpos.
std::size_t ValidStringEnd(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  while (j < s.size()) {
    auto c = static_cast<unsigned char>(s[j]);
    if (c == '"') return j + 1;
    if (c < 0x20) return kNpos;
    if (c == '\\') {
      if (j + 1 >= s.size()) return kNpos;
      char e = s[j + 1];
      if (e == 'u') {
        if (Hex4(s, j + 2) < 0) return kNpos;
        // Backslash, u and four digits. Surrogate halves are not paired up here; AppendUnescaped
        // replaces a lone one when decoding.
        j += 6;
      } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
        // strchr also finds the terminating zero, hence the extra test above that keeps a
        // backslash before a zero byte invalid.
        j += 2;
      } else {
        return kNpos;
      }
      continue;
    }
    if (c < 0x80) {
      ++j;
      continue;
    }
    std::size_t n = utf8::Decode(s, j);
    if (n == 0) return kNpos;
    j += n;
  }
  return kNpos;
}

}  // namespace

std::size_t StringEnd(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  while (true) {
    j = FindAny<'"', '\\'>(s, j);
    if (j >= s.size()) return kNpos;
    if (s[j] == '"') return j + 1;
    // Skips the backslash and the character it escapes, so an escaped quote does not end the
    // string. In "a\"b" the backslash is at 2, the search resumes at 4 and the quote at 5 gives 6.
    // A jump past the end is caught by the size test on the next round.
    j += 2;
  }
}

std::size_t NumberEnd(std::string_view s, std::size_t i) {
  std::size_t j = i;
  if (j < s.size() && s[j] == '-') ++j;
  if (j >= s.size() || !IsDigit(s[j])) return kNpos;
  // A leading zero stands alone: in 012 the number ends after the 0 and the caller finds 12 left
  // over. A point or an exponent without digits, as in "1." or "1e", gives kNpos instead.
  if (s[j] == '0') {
    ++j;
  } else {
    while (j < s.size() && IsDigit(s[j])) ++j;
  }
  if (j < s.size() && s[j] == '.') {
    ++j;
    if (j >= s.size() || !IsDigit(s[j])) return kNpos;
    while (j < s.size() && IsDigit(s[j])) ++j;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j >= s.size() || !IsDigit(s[j])) return kNpos;
    while (j < s.size() && IsDigit(s[j])) ++j;
  }
  return j;
}

std::size_t ValueEnd(std::string_view s, std::size_t i) {
  if (i >= s.size()) return kNpos;
  switch (s[i]) {
    case '"':
      return StringEnd(s, i);
    case '{':
    case '[': {
      // One counter serves both kinds of bracket, so [1} is skipped as a value of three bytes.
      // Telling the kinds apart takes a stack, which Valid has.
      std::size_t depth = 0;
      std::size_t j = i;
      while (true) {
        j = FindAny<'"', '{', '}', '[', ']'>(s, j);
        if (j >= s.size()) return kNpos;
        char c = s[j];
        if (c == '"') {
          // Strings are skipped whole, so that brackets inside them are not counted.
          j = StringEnd(s, j);
          if (j == kNpos) return kNpos;
          continue;
        }
        if (c == '{' || c == '[') {
          ++depth;
        } else if (--depth == 0) {
          return j + 1;
        }
        ++j;
      }
    }
    case 't':
      return LiteralEnd(s, i, "true");
    case 'f':
      return LiteralEnd(s, i, "false");
    case 'n':
      return LiteralEnd(s, i, "null");
    default:
      return NumberEnd(s, i);
  }
}

std::string_view FirstValue(std::string_view s) {
  std::size_t i = SkipSpace(s, 0);
  std::size_t end = ValueEnd(s, i);
  // Text after the value is left out unchecked. Blank or malformed input gives an empty view.
  return end == kNpos ? std::string_view() : s.substr(i, end - i);
}

void AppendUnescaped(std::string_view in, std::string* out) {
  out->reserve(out->size() + in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    // Copies the run up to the next backslash in one append, then handles a single escape.
    std::size_t bs = in.find('\\', i);
    if (bs == kNpos) {
      out->append(in.substr(i));
      return;
    }
    out->append(in.substr(i, bs - i));
    if (bs + 1 >= in.size()) return;  // a lone trailing backslash carries nothing
    char e = in[bs + 1];
    i = bs + 2;
    switch (e) {
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'u': {
        int hi = Hex4(in, i);
        if (hi < 0) {
          out->append(utf8::kReplacement);
          break;
        }
        i += 4;
        std::uint32_t cp = static_cast<std::uint32_t>(hi);
        if (cp >= 0xD800 && cp < 0xDC00) {
          int lo = (i + 1 < in.size() && in[i] == '\\' && in[i + 1] == 'u') ? Hex4(in, i + 2) : -1;
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
            i += 6;
          } else {
            // i stays just after the high half, so whatever follows, even another escape, is
            // decoded by itself.
            cp = utf8::kReplacementCodePoint;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = utf8::kReplacementCodePoint;
        }
        utf8::Append(*out, cp);
        break;
      }
      default:  // \" \\ \/ and, best effort, any other escaped character as itself
        out->push_back(e);
    }
  }
}

bool KeyEquals(std::string_view inner, std::string_view text) {
  // inner is the key as written and text is already decoded. A key without a backslash is its own
  // decoded form and needs no copy.
  if (inner.find('\\') == kNpos) return inner == text;
  std::string decoded;
  AppendUnescaped(inner, &decoded);
  return decoded == text;
}

void AppendQuoted(std::string_view text, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '\r') {
      out->append("\\r");
    } else if (c == '\t') {
      out->append("\\t");
    } else if (c < 0x20) {
      out->append("\\u00");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0xF]);
    } else if (c >= 0x80) {
      std::size_t n = utf8::Decode(text, i);
      if (n == 0) {
        // A byte that is not valid UTF-8 is replaced and skipped alone, so decoding picks up again
        // at the next byte.
        out->append("\\ufffd");
        ++i;
      } else {
        out->append(text.substr(i, n));
        i += n;
      }
      // Both branches have already moved i, so the shared increment below must be skipped.
      continue;
    } else {
      out->push_back(static_cast<char>(c));
    }
    ++i;
  }
  out->push_back('"');
}

namespace {

// Bytes of the character at s[i] for "?": a valid UTF-8 sequence, otherwise one byte.
std::size_t CharLen(std::string_view s, std::size_t i) {
  std::size_t n = utf8::Decode(s, i);
  return n == 0 ? 1 : n;
}

}  // namespace

bool WildMatch(std::string_view text, std::string_view pattern) {
  // Greedy matching with one backtrack point per "*": no recursion, O(text * pattern) at worst.
  std::size_t t = 0, p = 0;
  // star_p is the pattern position after the latest star, and star_t is where the text taken by
  // that star ends. For abcbd against a*bd, the star first takes nothing, then b, then bc, after
  // which bd matches.
  std::size_t star_p = kNpos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      char c = pattern[p];
      if (c == '*') {
        star_p = ++p;
        star_t = t;
        continue;
      }
      if (c == '?') {
        t += CharLen(text, t);
        ++p;
        continue;
      }
      std::size_t width = 1;
      // A backslash makes the next pattern character literal, so \* matches a star. At the end of
      // the pattern it stands for itself.
      if (c == '\\' && p + 1 < pattern.size()) {
        c = pattern[p + 1];
        width = 2;
      }
      if (text[t] == c) {
        ++t;
        p += width;
        continue;
      }
    }
    // On a mismatch the latest star takes one more character and matching resumes behind it.
    // Without a star there is nothing to retry.
    if (star_p == kNpos) return false;
    p = star_p;
    // Grows by a whole UTF-8 character, so that a following "?" does not start in the middle of
    // one.
    star_t += CharLen(text, star_t);
    t = star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

double ParseNumber(std::string_view literal) {
  double v = 0;
  const char* first = literal.data();
  const char* last = first + literal.size();
  auto [ptr, ec] = std::from_chars(first, last, v);
  // Also taken when the text is no number at all; v is then still 0.
  if (ec != std::errc::result_out_of_range) return v;
  // from_chars leaves v alone when out of range: decide overflow or underflow from the decimal
  // exponent of the first significant digit.
  bool negative = !literal.empty() && literal[0] == '-';
  std::size_t i = negative ? 1 : 0;
  long long magnitude = 0;  // position of the first significant digit relative to the point
  bool seen_point = false, found = false;
  long long digits_before_point = 0, zeros_after_point = 0;
  for (; i < literal.size(); ++i) {
    char c = literal[i];
    if (c == '.') {
      seen_point = true;
    } else if (IsDigit(c)) {
      if (!found && c != '0') found = true;
      // Leading zeros do not count: 0012 has two digits before the point. For 0.001 the other
      // counter reaches 2.
      if (!seen_point && found) ++digits_before_point;
      if (seen_point && !found) ++zeros_after_point;
    } else {
      break;
    }
  }
  long long exponent = 0;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) {
      exp_negative = literal[i] == '-';
      ++i;
    }
    for (; i < literal.size() && IsDigit(literal[i]); ++i) {
      // Stops adding digits once the exponent reaches a billion, which keeps long exponents from
      // overflowing while still deciding the sign of magnitude.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (literal[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  magnitude = (digits_before_point > 0 ? digits_before_point : -zeros_after_point) + exponent;
  // The sign is enough, because only values far outside the range of double get here. -1e400 gives
  // 1 + 400 = 401 and minus infinity; 0.001e-400 gives -2 - 400 = -402 and zero.
  double r = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -r : r;
}

bool Valid(std::string_view s) {
  // Iterative, so that nesting costs heap rather than stack.
  std::vector<char> stack;
  std::size_t i = SkipSpace(s, 0);
  // What the grammar allows next. Together with the stack of open brackets it replaces recursion.
  enum class Want { kValue, kKey, kAfterValue } want = Want::kValue;
  while (true) {
    switch (want) {
      case Want::kValue: {
        if (i >= s.size()) return false;
        char c = s[i];
        if (c == '{' || c == '[') {
          // Well-formed text nested deeper than kMaxNesting is reported as invalid too.
          if (stack.size() >= static_cast<std::size_t>(kMaxNesting)) return false;
          stack.push_back(c);
          i = SkipSpace(s, i + 1);
          char close = c == '{' ? '}' : ']';
          // An empty container is accepted only here, straight after its opening bracket. After a
          // comma a key or value is required, so [1,] fails.
          if (i < s.size() && s[i] == close) {
            stack.pop_back();
            ++i;
            want = Want::kAfterValue;
          } else {
            want = c == '{' ? Want::kKey : Want::kValue;
          }
          continue;
        }
        std::size_t end = c == '"' ? ValidStringEnd(s, i) : ValueEnd(s, i);
        if (end == kNpos) return false;
        i = end;
        want = Want::kAfterValue;
        continue;
      }
      case Want::kKey: {
        if (i >= s.size() || s[i] != '"') return false;
        std::size_t end = ValidStringEnd(s, i);
        if (end == kNpos) return false;
        i = SkipSpace(s, end);
        if (i >= s.size() || s[i] != ':') return false;
        i = SkipSpace(s, i + 1);
        want = Want::kValue;
        continue;
      }
      case Want::kAfterValue: {
        i = SkipSpace(s, i);
        // With no container open the document's one value is complete, and nothing but space may
        // follow it.
        if (stack.empty()) return i == s.size();
        if (i >= s.size()) return false;
        char top = stack.back();
        if (s[i] == ',') {
          i = SkipSpace(s, i + 1);
          want = top == '{' ? Want::kKey : Want::kValue;
          continue;
        }
        // The closing bracket must be of the same kind as the innermost open one, so [1} fails
        // here.
        if (s[i] != (top == '{' ? '}' : ']')) return false;
        stack.pop_back();
        ++i;
        continue;
      }
    }
  }
}

}  // namespace marlit::util::jsonpath::scan
