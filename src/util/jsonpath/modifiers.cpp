// The @ modifiers. Each takes a complete value and gives a view of the same value or of new text
// kept in the lookup's context.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/jsonpath/eval.h"
#include "util/jsonpath/scanner.h"

namespace marlit::util::jsonpath::eval {
namespace {

using scan::kNpos;

// ApplyModifier tests the same names in its own chain of comparisons. A name added here without a
// branch there would pass IsModifier and then give an empty result.
constexpr std::array<std::string_view, 7> kModifiers = {"this",    "valid",   "ugly", "pretty",
                                                        "reverse", "flatten", "join"};

// Whether the modifier argument (a JSON object) has `key` set to true.
bool ArgFlag(std::string_view arg, std::string_view key) {
  // An empty argument, or one that is not an object, leaves the flag off instead of failing the
  // modifier.
  std::string_view obj = scan::FirstValue(arg);
  if (obj.empty() || obj[0] != '{') return false;
  bool on = false;
  scan::ForEachMember(obj, [&](std::string_view k, std::string_view v) {
    // With duplicate keys the last one decides: {"deep":true,"deep":false} is off. The quoted
    // string "true" does not count, because v still carries its quotes.
    if (scan::KeyEquals(k, key)) on = v == "true";
    return true;
  });
  return on;
}

// Copies v without the whitespace between tokens.
std::string_view Ugly(Ctx& cx, std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size();) {
    char c = v[i];
    if (c == '"') {
      // A string is copied as one piece so that the spaces inside it survive. An unterminated one
      // runs to the end of v.
      std::size_t end = scan::StringEnd(v, i);
      if (end == kNpos) end = v.size();
      out.append(v.substr(i, end - i));
      i = end;
      continue;
    }
    if (!scan::IsSpace(c)) out.push_back(c);
    ++i;
  }
  // Equal sizes mean nothing was dropped, so the original view serves and no budget is spent on a
  // copy.
  if (out.size() == v.size()) return v;
  return cx.Keep(std::move(out));
}

// Reformats token by token with two spaces of indent per open container, without checking the
// grammar. The result is empty when nesting or size goes past its limit.
std::string_view Pretty(Ctx& cx, std::string_view v) {
  std::string out;
  out.reserve(v.size() * 2);
  std::size_t level = 0;
  bool over_budget = false;
  // Indentation is what can make the output far larger than the input, since each line costs twice
  // its level. Checking the budget here stops the loop early instead of building a huge text for
  // Keep to refuse.
  auto newline = [&] {
    out.push_back('\n');
    out.append(2 * level, ' ');
    over_budget = over_budget || out.size() > cx.budget();
  };
  for (std::size_t i = 0; i < v.size() && !over_budget;) {
    char c = v[i];
    if (scan::IsSpace(c)) {
      ++i;
    } else if (c == '"') {
      std::size_t end = scan::StringEnd(v, i);
      if (end == kNpos) end = v.size();
      out.append(v.substr(i, end - i));
      i = end;
    } else if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      // Looks past spaces for the closing bracket, so that "{ }" comes out as "{}" on one line and
      // level stays untouched.
      std::size_t j = scan::SkipSpace(v, i + 1);
      out.push_back(c);
      if (j < v.size() && v[j] == close) {
        out.push_back(close);
        i = j + 1;
        continue;
      }
      if (++level > static_cast<std::size_t>(kMaxNesting)) return {};
      newline();
      ++i;
    } else if (c == '}' || c == ']') {
      // level is unsigned: taking one from zero would wrap and ask newline for an enormous indent.
      if (level > 0) --level;
      newline();
      out.push_back(c);
      ++i;
    } else if (c == ',') {
      out.push_back(',');
      newline();
      ++i;
    } else if (c == ':') {
      out.append(": ");
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  if (over_budget) return {};
  // An object or array comes out as a whole document that ends its last line; a lone scalar is
  // read back as its token alone.
  if (!out.empty() && (out.front() == '{' || out.front() == '[')) out.push_back('\n');
  return cx.Keep(std::move(out));
}

// Turns round the order of array elements or object members, at the outermost level alone; a
// scalar comes back as it is. Reading v[0] needs a nonempty v, which ApplyModifier ensures for
// this and the other helpers.
std::string_view Reverse(Ctx& cx, std::string_view v) {
  if (v[0] == '[') {
    std::vector<std::string_view> items;
    // The items are slices of v, copied once the walk has reached the end. A malformed array
    // therefore gives an empty result, not a partial one.
    if (scan::ForEachElement(v, [&](std::string_view e) {
          items.push_back(e);
          return true;
        }) != scan::Walk::kEnd) {
      return {};
    }
    std::string out = "[";
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      // Any size above one means an item already follows the opening bracket, so a comma is due.
      if (out.size() > 1) out.push_back(',');
      out.append(*it);
    }
    out.push_back(']');
    return cx.Keep(std::move(out));
  }
  if (v[0] == '{') {
    std::vector<std::pair<std::string_view, std::string_view>> members;
    if (scan::ForEachMember(v, [&](std::string_view k, std::string_view e) {
          members.emplace_back(k, e);
          return true;
        }) != scan::Walk::kEnd) {
      return {};
    }
    std::string out = "{";
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      if (out.size() > 1) out.push_back(',');
      out.push_back('"');
      // The key is still in its escaped form, so putting quotes around it is enough; escaping it
      // again would change it.
      out.append(it->first);
      out.append("\":");
      out.append(it->second);
    }
    out.push_back('}');
    return cx.Keep(std::move(out));
  }
  return v;
}

// Appends the elements of `arr`, expanding nested arrays once (or at every level when deep).
bool FlattenInto(std::string_view arr, bool deep, int depth, std::string* out) {
  // [1,[2,[3]]] becomes [1,2,[3]] when deep is off, since depth is 1 by the time [3] is met, and
  // [1,2,3] when it is on.
  bool ok = true;
  auto walk = scan::ForEachElement(arr, [&](std::string_view e) {
    if (e[0] == '[' && (deep || depth == 0)) {
      if (depth + 1 >= kMaxNesting || !FlattenInto(e, deep, depth + 1, out)) {
        ok = false;
        return false;
      }
      return true;
    }
    // All recursion levels append to the same string, which the caller starts with "[". That makes
    // the size test right across levels: [[],1] gives [1] with no stray comma.
    if (out->size() > 1) out->push_back(',');
    out->append(e);
    return true;
  });
  return ok && walk == scan::Walk::kEnd;
}

std::string_view Flatten(Ctx& cx, std::string_view v, bool deep) {
  if (v[0] != '[') return v;
  std::string out = "[";
  if (!FlattenInto(v, deep, 0, &out)) return {};
  out.push_back(']');
  return cx.Keep(std::move(out));
}

// Merges the objects of an array into one and skips other elements. [{"a":1},{"a":2,"b":3}] gives
// {"a":2,"b":3}, or {"a":1,"a":2,"b":3} with preserve.
std::string_view Join(Ctx& cx, std::string_view v, bool preserve) {
  if (v[0] != '[') return v;
  struct Member {
    std::string_view key;  // inside the quotes, as written
    std::string_view value;
  };
  std::vector<Member> members;
  std::unordered_map<std::string, std::size_t> index;  // decoded key -> position in members
  bool ok = true;
  auto walk = scan::ForEachElement(v, [&](std::string_view e) {
    if (e[0] != '{') return true;
    ok = scan::ForEachMember(e, [&](std::string_view k, std::string_view value) {
           if (preserve) {
             members.push_back({k, value});
             return true;
           }
           auto [it, inserted] = index.try_emplace(scan::Unescaped(k), members.size());
           if (inserted) {
             members.push_back({k, value});
           } else {
             members[it->second].value = value;
           }
           return true;
         }) == scan::Walk::kEnd;
    // Stops the outer walk as soon as one object turns out malformed, before a later object can
    // set ok back to true.
    return ok;
  });
  if (!ok || walk != scan::Walk::kEnd) return {};
  std::string out = "{";
  for (const Member& m : members) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    out.append(m.key);
    out.append("\":");
    out.append(m.value);
  }
  out.push_back('}');
  return cx.Keep(std::move(out));
}

}  // namespace

bool IsModifier(std::string_view name) {
  for (std::string_view m : kModifiers) {
    if (m == name) return true;
  }
  return false;
}

std::string_view ApplyModifier(Ctx& cx, std::string_view v, std::string_view name,
                               std::string_view arg) {
  // The lookup's starting view runs to the end of the document. Bound cuts it to the first value,
  // so that the helpers do not process trailing text.
  v = cx.Bound(v);
  if (v.empty()) return {};
  if (name == "this") return v;
  if (name == "valid") {
    // On the document's first value the whole document must be valid, trailing text included.
    bool is_top = v.data() == cx.start().data();
    return scan::Valid(is_top ? cx.whole() : v) ? v : std::string_view();
  }
  if (name == "ugly") return Ugly(cx, v);
  if (name == "pretty") return Pretty(cx, v);
  if (name == "reverse") return Reverse(cx, v);
  if (name == "flatten") return Flatten(cx, v, ArgFlag(arg, "deep"));
  if (name == "join") return Join(cx, v, ArgFlag(arg, "preserve"));
  return {};
}

}  // namespace marlit::util::jsonpath::eval
