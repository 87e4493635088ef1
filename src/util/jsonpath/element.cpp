/*
 * Splits a path into elements, one per call. ReadElement decides by the first characters whether
 * it has a count, query, multipath or modifier, and scans whatever is left as a name; Finish then
 * records the text, the separator and where to go on. The views in an Element point into the path
 * passed in, so that text must outlive them.
 */
#include "util/jsonpath/element.h"

#include <algorithm>

#include "util/jsonpath/eval.h"
#include "util/jsonpath/scanner.h"

namespace marlit::util::jsonpath::eval {
namespace {

using scan::kNpos;

bool IsSep(char c, bool multi) { return c == '.' || c == '|' || (multi && c == ','); }

// Index of the bracket that closes the one at s[i]; quoted texts and escaped characters skipped.
std::size_t MatchingClose(std::string_view s, std::size_t i) {
  const std::size_t close = scan::FindWithDepth(s, i, [s](std::size_t j, std::size_t depth) {
    return depth == 0 && (s[j] == ')' || s[j] == ']' || s[j] == '}');
  });
  return close < s.size() ? close : kNpos;
}

// Records the separator after an element whose own text ends at path[i].
bool Finish(std::string_view path, std::size_t i, bool multi, Element* e) {
  e->text = path.substr(0, i);
  if (i >= path.size()) {
    e->next = path.size();
    return true;
  }
  // Text directly after a closed element, as in "#(a)b", makes it malformed. The name scan stops
  // only at a separator or the end, so names never fail here.
  if (!IsSep(path[i], multi)) return false;
  e->sep = path[i];
  e->next = i + 1;
  return true;
}

}  // namespace

bool ReadElement(std::string_view path, bool multi, Element* e) {
  *e = Element{};
  if (!path.empty()) {
    char c = path[0];
    if (c == '#' && (path.size() == 1 || IsSep(path[1], multi))) {
      e->kind = Kind::kCount;
      return Finish(path, 1, multi, e);
    }
    // Reading path[1] is in range because a lone "#" returned above. Something like "#project"
    // matches neither test and ends up in the name scan.
    if (c == '#' && path[1] == '(') {
      std::size_t close = MatchingClose(path, 1);
      if (close == kNpos) return false;
      e->kind = Kind::kQuery;
      e->body = path.substr(2, close - 2);
      // For "#(a==1)#.b" close is 6 and body is "a==1"; the "#" at 7 sets all, and Finish sees the
      // "." at 8, so next is 9.
      std::size_t i = close + 1;
      if (i < path.size() && path[i] == '#') {
        e->all = true;
        ++i;
      }
      return Finish(path, i, multi, e);
    }
    if (c == '{' || c == '[') {
      std::size_t close = MatchingClose(path, 0);
      if (close == kNpos) return false;
      e->kind = Kind::kMulti;
      e->open = c;
      e->body = path.substr(1, close - 1);
      return Finish(path, close + 1, multi, e);
    }
    if (c == '@') {
      std::size_t i = 1;
      while (i < path.size() && !IsSep(path[i], multi) && path[i] != ':') ++i;
      std::string_view name = path.substr(1, i - 1);
      // When the name is no modifier, control falls through to the name scan, which restarts at
      // index 0 and takes a colon as part of the name.
      if (IsModifier(name)) {
        e->kind = Kind::kModifier;
        e->body = name;
        if (i < path.size() && path[i] == ':') {
          std::size_t a = i + 1;
          std::size_t end = a;
          if (a < path.size() && path[a] == '"') {
            end = scan::StringEnd(path, a);
          } else if (a < path.size() && (path[a] == '{' || path[a] == '[')) {
            end = MatchingClose(path, a);
            // MatchingClose gives the bracket's own index, while end must be one past the
            // argument.
            if (end != kNpos) ++end;
          } else {
            while (end < path.size() && !IsSep(path[end], multi)) ++end;
          }
          if (end == kNpos) return false;
          e->arg = path.substr(a, end - a);
          i = end;
        }
        return Finish(path, i, multi, e);
      }
    }
  }
  std::size_t i = 0;
  while (i < path.size()) {
    char c = path[i];
    if (c == '\\') {
      e->escaped = true;
      i += 2;
      continue;
    }
    if (IsSep(c, multi)) break;
    if (c == '*' || c == '?') e->wild = true;
    ++i;
  }
  // A backslash as the last character moves i one past the end, hence the clamp.
  return Finish(path, std::min(i, path.size()), multi, e);
}

std::string UnescapeName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // A trailing backslash with nothing to escape is dropped.
      if (++i >= text.size()) break;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string LastName(std::string_view path) {
  Element e;
  Element last;
  std::size_t pos = 0;
  // next is relative to the substring just read, so it is added to pos. "a." reads an empty last
  // name; a malformed element ends the loop and keeps the one before it.
  while (ReadElement(path.substr(pos), false, &e)) {
    last = e;
    if (e.sep == 0) break;
    pos += e.next;
  }
  return last.kind == Kind::kName ? UnescapeName(last.text) : std::string(last.text);
}

}  // namespace marlit::util::jsonpath::eval
