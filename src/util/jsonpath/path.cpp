// Path evaluation. A path is read one element at a time while it is evaluated; only the bodies
// of queries and multipaths are looked at as a whole.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/jsonpath/element.h"
#include "util/jsonpath/eval.h"
#include "util/jsonpath/jsonpath.h"
#include "util/jsonpath/multipath.h"
#include "util/jsonpath/query.h"
#include "util/jsonpath/scanner.h"

namespace marlit::util::jsonpath {
namespace eval {
namespace {

using scan::kNpos;

// The text that one lookup may build, summed over its Keep calls. A document of 1000 bytes gets 16
// * 1000 + 1048576 = 1064576 bytes.
constexpr std::size_t kFixedBudget = std::size_t{1} << 20;
constexpr std::size_t kBudgetFactor = 16;

bool IsObject(std::string_view v) { return !v.empty() && v[0] == '{'; }
bool IsArray(std::string_view v) { return !v.empty() && v[0] == '['; }

// Splits `path` at its first "|" between elements. False when the path is malformed.
bool SplitAtPipe(std::string_view path, std::string_view* before, std::string_view* after,
                 bool* piped) {
  // "a.b|c" gives "a.b" and "c". An element's next counts its separator, hence the minus one that
  // keeps the pipe out of the first half. Without a pipe, the second half is left as the caller
  // had it.
  std::size_t pos = 0;
  Element e;
  *piped = false;
  while (true) {
    if (!ReadElement(path.substr(pos), false, &e)) return false;
    if (e.sep == '|') {
      *before = path.substr(0, pos + e.next - 1);
      *after = path.substr(pos + e.next);
      *piped = true;
      return true;
    }
    if (e.sep == 0) {
      *before = path;
      return true;
    }
    pos += e.next;
  }
}

// Decodes the key only if it holds a backslash, which spares the usual key an allocation.
bool WildKey(std::string_view key_inner, std::string_view pattern) {
  if (key_inner.find('\\') == kNpos) return scan::WildMatch(key_inner, pattern);
  return scan::WildMatch(scan::Unescaped(key_inner), pattern);
}

// The first of several equal keys wins, because the walk stops there. No match gives an empty
// view.
std::string_view Member(std::string_view obj, std::string_view name) {
  std::string_view found;
  scan::ForEachMember(obj, [&](std::string_view key, std::string_view value) {
    if (!scan::KeyEquals(key, name)) return true;
    found = value;
    return false;
  });
  return found;
}

// One step down: by name or wildcard into an object, by decimal index into an array. Everything
// else, a wildcard on an array included, finds nothing.
std::string_view Child(std::string_view v, const Element& e) {
  std::string buffer;
  std::string_view name = e.text;
  // A wildcard name keeps its backslashes, because WildMatch needs them to tell an escaped star
  // from a real one.
  if (e.escaped && !e.wild) {
    buffer = UnescapeName(e.text);
    name = buffer;
  }
  if (IsObject(v)) {
    if (!e.wild) return Member(v, name);
    std::string_view found;
    scan::ForEachMember(v, [&](std::string_view key, std::string_view value) {
      if (!WildKey(key, e.text)) return true;
      found = value;
      return false;
    });
    return found;
  }
  if (IsArray(v) && !e.wild) {
    // Up to 18 digits cannot overflow; longer indexes are past any array a view can hold.
    if (name.empty() || name.size() > 18) return {};
    std::size_t index = 0;
    for (char c : name) {
      if (c < '0' || c > '9') return {};
      index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    std::string_view found;
    std::size_t at = 0;
    scan::ForEachElement(v, [&](std::string_view element) {
      if (at++ != index) return true;
      found = element;
      return false;
    });
    return found;
  }
  return {};
}

// The count has to become text owned by the context, since steps pass on views and the number
// appears nowhere in the document.
std::string_view Count(Ctx& cx, std::string_view arr) {
  std::size_t n = 0;
  auto walk = scan::ForEachElement(arr, [&](std::string_view) {
    ++n;
    return true;
  });
  if (walk != scan::Walk::kEnd) return {};
  return cx.Keep(std::to_string(n));
}

// "[" + items + "]" where `each(add)` calls add(value) for every item to map; sub is evaluated on
// each and what it finds is kept.
template <class Each>
std::string_view MapItems(Ctx& cx, Each&& each, std::string_view sub) {
  std::string out = "[";
  bool over_budget = false;
  // Items on which sub finds nothing are skipped, so the result can be shorter than the input, and
  // "[]" when none match. The callback returns false just to stop on budget; that is why
  // over_budget is tested separately after the walk.
  bool ok = each([&](std::string_view item) {
    std::string_view r = Eval(cx, item, sub);
    if (r.empty()) return true;
    if (out.size() > 1) out.push_back(',');
    out.append(r);
    over_budget = out.size() > cx.budget();
    return !over_budget;
  });
  if (!ok || over_budget) return {};
  out.push_back(']');
  return cx.Keep(std::move(out));
}

std::string_view JoinArray(Ctx& cx, const std::vector<std::string_view>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(items[i]);
  }
  out.push_back(']');
  return cx.Keep(std::move(out));
}

// ---- evaluation ----

std::string_view Steps(Ctx& cx, std::string_view v, std::string_view path) {
  // Each round reads one element and replaces v with what it finds. An empty v ends the lookup, as
  // no later element could bring a value back.
  while (true) {
    Element e;
    if (!ReadElement(path, false, &e)) return {};
    std::string_view rest = path.substr(e.next);
    // "#.rest" and "#(..)#.rest" map rest (up to the next pipe) over the items.
    std::string_view sub, after;
    bool piped = false;
    bool mapped = false;
    switch (e.kind) {
      case Kind::kName:
        v = Child(v, e);
        break;
      case Kind::kCount:
        if (IsArray(v)) {
          if (e.sep == '.') {
            // Mapping takes the path up to the pipe, and what follows applies to the mapped array.
            // On [{"a":1},{"a":2}], "#.a|0" builds [1,2] and then picks 1.
            if (!SplitAtPipe(rest, &sub, &after, &piped)) return {};
            v = MapItems(
                cx,
                [&](auto&& add) { return scan::ForEachElement(v, add) != scan::Walk::kMalformed; },
                sub);
            mapped = true;
          } else {
            v = Count(cx, v);
          }
        } else if (IsObject(v)) {
          // On an object, "#" is an ordinary key.
          v = Member(v, "#");
        } else {
          return {};
        }
        break;
      case Kind::kQuery: {
        if (!IsArray(v)) return {};
        Condition c;
        if (!ParseCondition(e.body, &c)) return {};
        if (!e.all) {
          // Without the trailing "#" the walk ends at the first match. If there is none, found
          // stays empty and the check after the switch ends the lookup.
          std::string_view found;
          scan::ForEachElement(v, [&](std::string_view element) {
            if (!Satisfies(cx, element, c)) return true;
            found = element;
            return false;
          });
          v = found;
          break;
        }
        std::vector<std::string_view> matches;
        auto walk = scan::ForEachElement(v, [&](std::string_view element) {
          if (Satisfies(cx, element, c)) matches.push_back(element);
          return true;
        });
        if (walk != scan::Walk::kEnd) return {};
        if (e.sep == '.') {
          if (!SplitAtPipe(rest, &sub, &after, &piped)) return {};
          v = MapItems(
              cx,
              [&](auto&& add) {
                for (std::string_view m : matches) {
                  if (!add(m)) return false;
                }
                return true;
              },
              sub);
          mapped = true;
        } else {
          // With no dot after the query, the matches become one array and the next element works
          // on that array, not on its items.
          v = JoinArray(cx, matches);
        }
        break;
      }
      case Kind::kModifier:
        v = ApplyModifier(cx, v, e.body, e.arg);
        break;
      case Kind::kMulti:
        v = BuildMulti(cx, v, e);
        break;
    }
    if (v.empty()) return {};
    if (mapped) {
      if (!piped) return v;
      path = after;
      continue;
    }
    if (e.sep == 0) return cx.Bound(v);
    path = rest;
  }
}

}  // namespace

// The min keeps substr within range, since a start position past the end would throw. whole_ keeps
// the leading spaces and trailing text that a check of the full document needs.
Ctx::Ctx(std::string_view document)
    : whole_(document),
      start_(document.substr(std::min(scan::SkipSpace(document, 0), document.size()))),
      budget_(kBudgetFactor * document.size() + kFixedBudget) {}

// For the document {"a":1} x, the start view still includes the x, and Bound gives {"a":1}. A view
// with another address or length is taken as already exact. The end is searched for at most once
// and cached in top_.
std::string_view Ctx::Bound(std::string_view v) {
  if (v.data() != start_.data() || v.size() != start_.size()) return v;
  if (!top_known_) {
    top_ = scan::FirstValue(start_);
    top_known_ = true;
  }
  return top_;
}

// A refusal sets the budget to zero, so that every later Keep of the same lookup fails too.
std::string_view Ctx::Keep(std::string text) {
  if (text.empty() || text.size() > budget_) {
    budget_ = 0;
    return {};
  }
  budget_ -= text.size();
  // Views of earlier texts are still in use, so built_ must be a container whose push_front leaves
  // existing strings where they are.
  built_.push_front(std::move(text));
  return built_.front();
}

bool Ctx::Enter() {
  if (depth_ >= kMaxPathNesting) return false;
  ++depth_;
  return true;
}

// Queries, multipaths and mapped paths all recurse through here, which is how the depth limit
// bounds the stack. Leave follows a successful Enter only, because a refused one has not raised
// depth_.
std::string_view Eval(Ctx& cx, std::string_view v, std::string_view path) {
  if (!cx.Enter()) return {};
  std::string_view r = Steps(cx, v, path);
  cx.Leave();
  return r;
}

}  // namespace eval

Result Get(std::string_view json, std::string_view path) {
  if (path.empty()) return {};
  eval::Ctx cx(json);
  if (cx.start().empty()) return {};
  // The found view may point into text owned by cx, so FromRaw has to copy it before cx is
  // destroyed.
  return FromRaw(eval::Eval(cx, cx.start(), path));
}

}  // namespace marlit::util::jsonpath
