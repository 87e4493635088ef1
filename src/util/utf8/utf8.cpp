/*
 * Turns UTF-8 bytes into code points one sequence at a time, and code points back into bytes. Both
 * decoding entry points share one routine and differ only in whether an encoded surrogate passes.
 * A length of 0 means that nothing valid starts there, so a caller walking a text has to step over
 * that byte itself. Appending makes no validity check.
 */
#include "util/utf8/utf8.h"

namespace marlit::util::utf8 {

namespace {

std::size_t DecodeAt(std::string_view s, std::size_t i, char32_t* code_point, bool surrogates) {
  if (i >= s.size()) return 0;
  const std::size_t n = s.size() - i;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The bound is tested before the byte is read, so a sequence cut short by the end of the view
  // fails here.
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && b(k) >= lo && b(k) <= hi;
  };
  const unsigned char b0 = b(0);
  char32_t r = 0;
  std::size_t len = 0;
  if (b0 < 0x80) {
    r = b0;
    len = 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. C0 and C1 are not accepted as lead bytes, since they
    // could only encode values below 0x80.
    r = (char32_t(b0 & 0x1F) << 6) | (b(1) & 0x3F);
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    // E0 must not be overlong; ED would start a surrogate unless those are allowed.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED && !surrogates ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return 0;
    r = (char32_t(b0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    len = 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After F0 a second byte below 90 would encode less than U+10000; after F4 one above 8F would
    // exceed U+10FFFF.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
    r = (char32_t(b0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
        (b(3) & 0x3F);
    len = 4;
  } else {
    return 0;
  }
  // Written on success alone; a failed decode leaves the caller's variable as it was.
  if (code_point != nullptr) *code_point = r;
  return len;
}

}  // namespace

std::size_t Decode(std::string_view s, std::size_t i, char32_t* code_point) {
  return DecodeAt(s, i, code_point, false);
}

std::size_t DecodeWithSurrogates(std::string_view s, std::size_t i, char32_t* code_point) {
  return DecodeAt(s, i, code_point, true);
}

void Append(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace marlit::util::utf8
