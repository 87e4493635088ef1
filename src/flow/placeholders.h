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

// Adds the matches of `pattern`; a later registration of an inner text replaces its placeholder.
inline void Register(const re2::RE2& pattern, std::string_view text, PlaceholderTable* table) {
  ForEachMatch(pattern, text, [table](std::string_view whole, std::string_view inner) {
    for (Placeholder& p : *table) {
      if (p.inner == inner) {
        p.text.assign(whole);
        return;
      }
    }
    table->push_back({std::string(inner), std::string(whole)});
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
