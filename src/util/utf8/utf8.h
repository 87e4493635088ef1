#pragma once
// UTF-8 sequences one at a time.

#include <cstddef>
#include <string>
#include <string_view>

namespace marlit::util::utf8 {

// What stands in for a byte that starts no valid sequence.
inline constexpr char32_t kReplacementCodePoint = 0xFFFD;
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at s[i], with its code point in `*code_point` when given.
// 0 when i is at or past the end, or the byte there starts no well-formed sequence: a lone
// continuation byte, a sequence cut short, an overlong form, a surrogate or anything above
// U+10FFFF.
std::size_t Decode(std::string_view s, std::size_t i, char32_t* code_point = nullptr);

// As Decode, but an encoded surrogate (U+D800..U+DFFF) counts as well formed: the script
// interpreter's strings hold the halves of a pair one by one.
std::size_t DecodeWithSurrogates(std::string_view s, std::size_t i, char32_t* code_point = nullptr);

// Appends `code_point` (at most U+10FFFF) as UTF-8; a surrogate becomes its own three bytes.
void Append(std::string& out, char32_t code_point);

}  // namespace marlit::util::utf8
