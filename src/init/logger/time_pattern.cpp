/*
 * Compile cuts a pattern into literal runs and single conversion letters, and Expand and Glob then
 * walk the same pieces, so names and the glob for them follow one reading of the pattern. Bad
 * patterns are refused in Compile; the other two have no error path.
 */
#include "init/logger/time_pattern.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace marlit::init::logger {

namespace {

// Conversions that give the same text in every locale-free C runtime; %z, %Z, %n and %t are left
// out because names are expanded from a shifted UTC time or would hold control characters.
constexpr std::string_view kConversions = "AaBbCcDdeFGgHhIjklMmpRrSTUuVWwXxYy";

}  // namespace

errors::Result<TimePattern> TimePattern::Compile(const std::string& pattern) {
  TimePattern out;
  std::string literal;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      literal += pattern[i];
      continue;
    }
    if (i + 1 == pattern.size()) {
      return errors::Error(
          fmt::format("invalid strftime pattern: stray % at the end of \"{}\"", pattern));
    }
    char c = pattern[++i];
    if (c == '%') {
      literal += '%';
      continue;
    }
    if (kConversions.find(c) == std::string_view::npos) {
      return errors::Error(
          fmt::format("invalid strftime pattern: unknown conversion %{} in \"{}\"", c, pattern));
    }
    // Ends the literal run before the conversion: "app-%Y%m.log" becomes "app-", Y, m and ".log",
    // with no empty piece between Y and m.
    if (!literal.empty()) out.pieces_.push_back({false, std::move(literal)});
    // A moved-from string has no specified content, so it is emptied before the next run.
    literal.clear();
    out.pieces_.push_back({true, std::string(1, c)});
  }
  if (!literal.empty()) out.pieces_.push_back({false, std::move(literal)});
  return out;
}

std::string TimePattern::Expand(const std::tm& tm) const {
  std::string out;
  for (const auto& piece : pieces_) {
    if (!piece.conversion) {
      out += piece.text;
      continue;
    }
    const std::array<char, 3> format = {'%', piece.text[0], '\0'};
    std::array<char, 128> buf{};
    // strftime returns 0 both for an empty result and for one that does not fit; either way
    // nothing is appended.
    std::size_t n = std::strftime(buf.data(), buf.size(), format.data(), &tm);
    out.append(buf.data(), n);
  }
  return out;
}

std::string TimePattern::Glob() const {
  std::string out;
  for (const auto& piece : pieces_) {
    if (piece.conversion) {
      out += '*';
      continue;
    }
    for (char c : piece.text) {
      // "a[1]" becomes "a\[1]"; the closing bracket needs no escape once no set is open.
      if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out;
}

}  // namespace marlit::init::logger
