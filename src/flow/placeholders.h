#pragma once
// The placeholder table of one text: each distinct inner text with the full placeholder it was
// found in. Shared by template substitution and script preparation.

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

namespace marlit::flow {

struct Placeholder {
  std::string inner;  // the reference or script text, verbatim
  std::string text;   // the whole placeholder, markers included
};

using PlaceholderTable = std::vector<Placeholder>;

// Calls `found(whole, inner)` for every match of `pattern` in `text`, left to right.
template <class F>
void ForEachMatch(const re2::RE2& pattern, std::string_view text, F&& found) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  std::size_t pos = 0;
  while (pos < text.size() &&
         pattern.Match(input, pos, text.size(), re2::RE2::UNANCHORED, groups, 2)) {
    found(std::string_view(groups[0].data(), groups[0].size()),
          std::string_view(groups[1].data(), groups[1].size()));
    // Every form's match is at least four characters long, so this always advances.
    pos = static_cast<std::size_t>(groups[0].data() + groups[0].size() - text.data());
  }
}

// The same matches as ForEachMatch with the pattern `open(.+?)close` (open and close literal, "."
// any byte but a newline) without the matcher: the leftmost opening marker followed by at least one
// byte and the nearest closing marker, with no newline between them.
template <class F>
void ForEachMarked(std::string_view open, std::string_view close, std::string_view text,
                   F&& found) {
  for (std::size_t at = text.find(open); at != std::string_view::npos;) {
    const std::size_t inner = at + open.size();
    const std::size_t end =
        inner < text.size() ? text.find(close, inner + 1) : std::string_view::npos;
    const std::size_t newline = text.find('\n', inner);
    if (end == std::string_view::npos || end > newline) {
      at = text.find(open, at + 1);  // no match starts here
      continue;
    }
    found(text.substr(at, end + close.size() - at), text.substr(inner, end - inner));
    at = text.find(open, end + close.size());
  }
}

// Adds a match to the table; a later match of an inner text replaces its placeholder.
inline void AddPlaceholder(std::string_view whole, std::string_view inner,
                           PlaceholderTable* table) {
  for (Placeholder& p : *table) {
    if (p.inner == inner) {
      p.text.assign(whole);
      return;
    }
  }
  table->push_back({std::string(inner), std::string(whole)});
}

// Adds the matches of `pattern`.
inline void Register(const re2::RE2& pattern, std::string_view text, PlaceholderTable* table) {
  ForEachMatch(pattern, text, [table](std::string_view whole, std::string_view inner) {
    AddPlaceholder(whole, inner, table);
  });
}

// Adds the matches of `open(.+?)close`.
inline void RegisterMarked(std::string_view open, std::string_view close, std::string_view text,
                           PlaceholderTable* table) {
  ForEachMarked(open, close, text, [table](std::string_view whole, std::string_view inner) {
    AddPlaceholder(whole, inner, table);
  });
}

// `text` with every occurrence of `from` (non-empty) replaced by `to`.
inline std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(from, start)) != std::string_view::npos;
       start = at + from.size()) {
    out.append(text.substr(start, at - start)).append(to);
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace marlit::flow
