#pragma once
// The JSON path reader: evaluates a path on a JSON text by scanning it, skipping what the path does
// not need, without building a tree. It never fails: a path that matches nothing, a malformed path
// and a malformed document all give the not-found Result.
//
// Path language (elements are separated by "." or "|"):
//   name        the member of an object with exactly that name ("#project" and "#$device" are
//               plain names; only "#" alone and "#(" start something else). An empty element
//               names the empty key, so "a..b" reads {"a":{"":{"b":..}}}. The empty path finds
//               nothing. A backslash makes the next character part of the name ("a\.b", "\#").
//   digits      on an array, the element at that index (from 0); on an object, the member so named.
//   * and ?     wildcards in a name: "*" any run of characters, "?" exactly one (UTF-8) character;
//               the first matching member in document order is taken. Not used for array indexes.
//   #           on an array, its number of elements. "#.rest" evaluates rest on every element and
//               gives the array of what was found (elements where rest finds nothing are left
//               out); the mapping covers the rest of the path up to the next "|", so "a.#.b|0"
//               is the first of the mapped values. "#|rest" applies rest to the count. On an
//               object, "#" is the member named "#".
//   #(cond)     on an array, the first element that satisfies cond; #(cond)# gives all of them as
//               an array, and "#(cond)#.rest" maps rest over them like "#.rest". On anything
//               other than an array a query finds nothing.
//   @modifier   transforms the current value: @this, @valid (the value when it is valid JSON; on
//               the document's first value the whole text, trailing text included), @ugly
//               (whitespace removed), @pretty (two-space indent, one member or element per line,
//               ": " after keys, nothing sorted, no trailing newline; "{}" and "[]" stay as such),
//               @reverse (array elements or object members in reverse order), @flatten (one level
//               of nested arrays; @flatten:{"deep":true} flattens all levels), @join (an array of
//               objects merged into one object; a later key replaces an earlier one and keeps the
//               earlier one's place; non-object elements are skipped; @join:{"preserve":true}
//               keeps every member). Other modifier arguments are accepted and ignored. On
//               values they do not apply to (a scalar for @reverse, @flatten, @join) modifiers
//               give the value unchanged. An "@name" that is no modifier is a plain member name.
//   {a,b}       a new object from several paths evaluated on the current value, each keyed by the
//               last element of its path (escapes removed; a query, modifier or "#" element gives
//               its text as written) or by an explicit key written "key":path. Paths that find
//               nothing are left out; duplicate keys are kept.
//   [a,b]       a new array of the values the paths find, in path order; not-found ones left out.
// A query, modifier or multipath element may be followed by "." or "|" and more path; both mean
// "evaluate the rest on this value" there (only after "#" and "#(..)#" do they differ, see above).
//
// Query conditions: #(key op value) where key is a path evaluated on the element (empty: the
// element itself) and op one of == (also =), !=, <, <=, >, >=, % (wildcard match), !% (no match).
// Spaces around key, op and value are ignored. Values: a double-quoted JSON text, a JSON number,
// true, false or null; any other unquoted text is taken as a text. The looked-up value must
// exist and be of the value's kind (text, number, boolean, null) for any op, including != and
// !%: #(age!=3) skips elements without a numeric age. Texts compare bytewise, numbers
// numerically, false < true; % and !% apply to texts only; null supports == and != only. A
// condition without op, #(key), holds when key finds something (#(nets.#(=="fb")) nests a query).
// Inside queries and multipaths quotes and brackets must balance (escape them with a backslash
// when they are part of a name).
//
// Documents: a lookup starts at the document's first value and reads only as far as it needs;
// text after the first value is ignored. Values are not validated on every lookup, for speed: a
// lookup that runs into malformed or truncated text before its target finds nothing, while
// complete values before that point are found (in {"a":1,"b": the path "a" finds 1). A value
// counts as complete only with its separator after it ("," or the closing bracket), so a
// truncated {"a":1 finds nothing. A result that is the whole document (@this) needs a complete
// first value. Use Valid() or @valid to insist on valid JSON.
//
// Bounds: nesting deeper than kMaxNesting makes Valid, @valid, @pretty and ToValue give nothing
// (null); paths may nest queries, multipaths and mappings kMaxPathNesting deep. Values built by
// modifiers and multipaths are bounded in total to 16 times the document size plus 1 MiB per
// lookup; beyond that the lookup finds nothing.

#include <string>
#include <string_view>
#include <vector>

#include "util/json/value.h"

namespace marlit::util::jsonpath {

inline constexpr int kMaxNesting = 1000;
inline constexpr int kMaxPathNesting = 64;

// kJson is an object or an array.
enum class Type { kNull, kFalse, kTrue, kNumber, kString, kJson };

// A looked-up value. The not-found value has type kNull and an empty raw text; JSON null found in
// the document has type kNull and raw "null".
struct Result {
  Type type = Type::kNull;
  std::string raw;  // the value's JSON text exactly as in the document (or as built)
  std::string str;  // kString: the text with escapes decoded (invalid UTF-8 passes unchanged)
  double num = 0;   // kNumber: the number (+-inf beyond the double range)

  bool Exists() const { return !raw.empty(); }
  bool IsObject() const { return type == Type::kJson && raw.front() == '{'; }
  bool IsArray() const { return type == Type::kJson && raw.front() == '['; }

  // Not found and null: ""; false/true: "false"/"true"; a number: its raw text when that is only
  // decimal digits with an optional leading minus, else the shortest decimal rendering without
  // exponent (1.5, 1e3 -> 1000, 1e-7 -> 0.0000001; raw text when beyond the double range); a text:
  // the decoded text; an object or array: its raw JSON text, escapes kept.
  std::string TextForm() const;
  // Not found and null: null; booleans; a number as json::Number with its raw literal; a text;
  // objects (a repeated key: the last one wins) and arrays recursively. Null when nested deeper
  // than kMaxNesting.
  json::Value ToValue() const;
  // The elements of an array (empty for anything else).
  std::vector<Result> Array() const;
  // Evaluates `path` on this value.
  Result Get(std::string_view path) const;
};

// Evaluates `path` on the JSON text `json`.
Result Get(std::string_view json, std::string_view path);
// The first value of `json` (not-found when it is incomplete).
Result Parse(std::string_view json);
// Whether `json` is exactly one valid JSON value (RFC 8259, UTF-8 checked) with optional
// surrounding whitespace, nested at most kMaxNesting deep.
bool Valid(std::string_view json);

}  // namespace marlit::util::jsonpath
