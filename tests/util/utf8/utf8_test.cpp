/*
 * Drives both decoders and the encoder from one table of byte sequences. Malformed, truncated or
 * empty input must decode to length 0, and the decoders differ just on surrogates, which Decode
 * rejects. The round trip uses the table in reverse, from rune back to bytes.
 */
#include "util/utf8/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace marlit::util::utf8 {
namespace {

struct DecodeCase {
  const char* name;
  std::string_view bytes;
  std::size_t len;            // by Decode
  std::size_t len_surrogate;  // by DecodeWithSurrogates
  // For example, ED A0 80 carries the bits 1101 100000 000000, which make 0xD800.
  char32_t rune;              // when a length is not 0
};

// The nul row gives its length explicitly, as a plain literal would end at the zero byte and
// become empty.
const DecodeCase kDecodeCases[] = {
    {"ascii", "A", 1, 1, U'A'},
    {"nul", std::string_view("\0", 1), 1, 1, 0},
    {"two bytes", "\xC3\xA4", 2, 2, 0xE4},
    {"three bytes", "\xE2\x82\xAC", 3, 3, 0x20AC},
    {"four bytes", "\xF0\x9F\x98\x80", 4, 4, 0x1F600},
    {"last code point", "\xF4\x8F\xBF\xBF", 4, 4, 0x10FFFF},
    {"only the first of two", "ab", 1, 1, U'a'},
    {"lone continuation", "\x80", 0, 0, 0},
    {"overlong two bytes", "\xC0\x80", 0, 0, 0},
    {"overlong three bytes", "\xE0\x80\x80", 0, 0, 0},
    {"overlong four bytes", "\xF0\x80\x80\x80", 0, 0, 0},
    {"cut short", "\xE2\x82", 0, 0, 0},
    {"continuation missing", "\xE2\x41\xAC", 0, 0, 0},
    {"high surrogate", "\xED\xA0\x80", 0, 3, 0xD800},
    {"low surrogate", "\xED\xBF\xBF", 0, 3, 0xDFFF},
    {"just below the surrogates", "\xED\x9F\xBF", 3, 3, 0xD7FF},
    {"above the last code point", "\xF4\x90\x80\x80", 0, 0, 0},
    {"no such lead byte", "\xF5\x80\x80\x80", 0, 0, 0},
    {"ff", "\xFF", 0, 0, 0},
    {"empty", "", 0, 0, 0},
};

TEST(Utf8Test, Decode) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    // No row expects 0xBAD, so a length returned without a rune written fails.
    char32_t rune = 0xBAD;
    EXPECT_EQ(Decode(c.bytes, 0, &rune), c.len);
    if (c.len != 0) {
      EXPECT_EQ(rune, c.rune);
    }
    // Reset, or the rune left by Decode could pass for this call's result.
    rune = 0xBAD;
    EXPECT_EQ(DecodeWithSurrogates(c.bytes, 0, &rune), c.len_surrogate);
    if (c.len_surrogate != 0) {
      EXPECT_EQ(rune, c.rune);
    }
    // The same bytes further into a text, and the length alone.
    const std::string padded = "xy" + std::string(c.bytes);
    EXPECT_EQ(Decode(padded, 2), c.len);
  }
  // Offsets at and past the end both yield 0.
  EXPECT_EQ(Decode("abc", 3), 0u);
  EXPECT_EQ(Decode("abc", 7), 0u);
}

TEST(Utf8Test, AppendRoundTrips) {
  for (const auto& c : kDecodeCases) {
    // Surrogate rows stay in, so Append must encode them too.
    if (c.len_surrogate == 0) continue;
    SCOPED_TRACE(c.name);
    std::string out = "<";
    Append(out, c.rune);
    // Cuts off undecoded bytes: "ab" has length 1, leaving "a".
    EXPECT_EQ(out, "<" + std::string(c.bytes.substr(0, c.len_surrogate)));
  }
  std::string out;
  Append(out, kReplacementCodePoint);
  EXPECT_EQ(out, kReplacement);
}

}  // namespace
}  // namespace marlit::util::utf8
