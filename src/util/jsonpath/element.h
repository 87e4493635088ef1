#pragma once
// The elements a path is made of, read one at a time.

#include <cstddef>
#include <string>
#include <string_view>

namespace marlit::util::jsonpath::eval {

enum class Kind { kName, kCount, kQuery, kModifier, kMulti };

struct Element {
  Kind kind = Kind::kName;
  std::string_view text;  // the element as written, escapes kept
  std::string_view body;  // query condition, modifier name or multipath inside
  std::string_view arg;   // modifier argument
  bool escaped = false;   // a name with backslashes
  bool wild = false;      // a name with unescaped "*" or "?"
  bool all = false;       // #(...)#
  char open = 0;          // multipath "{" or "["
  char sep = 0;           // what ends the element: '.', '|', ',' (inside multipaths) or 0
  std::size_t next = 0;   // where the rest of the path begins
};

// Reads the element at the start of `path`; false when it is malformed. With `multi`, an
// unescaped comma also ends an element (paths inside a multipath).
bool ReadElement(std::string_view path, bool multi, Element* e);
// A name element's text without its escapes.
std::string UnescapeName(std::string_view text);
// The key a multipath gives the value of `path`: its last element's name.
std::string LastName(std::string_view path);

}  // namespace marlit::util::jsonpath::eval
