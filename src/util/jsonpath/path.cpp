// Path parsing and evaluation. A path is read one element at a time while it is evaluated; only
// the bodies of queries and multipaths are looked at as a whole.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/jsonpath/eval.h"
#include "util/jsonpath/jsonpath.h"
#include "util/jsonpath/scanner.h"

namespace marlit::util::jsonpath {
namespace eval {
namespace {

using scan::kNpos;

constexpr std::size_t kFixedBudget = std::size_t{1} << 20;
constexpr std::size_t kBudgetFactor = 16;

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

bool IsSep(char c, bool multi) { return c == '.' || c == '|' || (multi && c == ','); }

// Index of the bracket that closes the one at s[i]; quoted texts and escaped characters skipped.
std::size_t MatchingClose(std::string_view s, std::size_t i) {
  std::size_t depth = 0;
  for (std::size_t j = i; j < s.size(); ++j) {
    char c = s[j];
    if (c == '\\') {
      ++j;
    } else if (c == '"') {
      std::size_t end = scan::StringEnd(s, j);
      if (end == kNpos) return kNpos;
      j = end - 1;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) return j;
    }
  }
  return kNpos;
}

// Records the separator after an element whose own text ends at path[i].
bool Finish(std::string_view path, std::size_t i, bool multi, Element* e) {
  e->text = path.substr(0, i);
  if (i >= path.size()) {
    e->next = path.size();
    return true;
  }
  if (!IsSep(path[i], multi)) return false;
  e->sep = path[i];
  e->next = i + 1;
  return true;
}

// Reads the element at the start of `path`; false when it is malformed. With `multi`, an
// unescaped comma also ends an element (paths inside a multipath).
bool ReadElement(std::string_view path, bool multi, Element* e) {
  *e = Element{};
  if (!path.empty()) {
    char c = path[0];
    if (c == '#' && (path.size() == 1 || IsSep(path[1], multi))) {
      e->kind = Kind::kCount;
      return Finish(path, 1, multi, e);
    }
    if (c == '#' && path[1] == '(') {
      std::size_t close = MatchingClose(path, 1);
      if (close == kNpos) return false;
      e->kind = Kind::kQuery;
      e->body = path.substr(2, close - 2);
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
  return Finish(path, std::min(i, path.size()), multi, e);
}

std::string UnescapeName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (++i >= text.size()) break;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && scan::IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && scan::IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsObject(std::string_view v) { return !v.empty() && v[0] == '{'; }
bool IsArray(std::string_view v) { return !v.empty() && v[0] == '['; }

// Splits `path` at its first "|" between elements. False when the path is malformed.
bool SplitAtPipe(std::string_view path, std::string_view* before, std::string_view* after,
                 bool* piped) {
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

// The key a multipath gives the value of `path`: its last element's name.
std::string LastName(std::string_view path) {
  Element e;
  Element last;
  std::size_t pos = 0;
  while (ReadElement(path.substr(pos), false, &e)) {
    last = e;
    if (e.sep == 0) break;
    pos += e.next;
  }
  return last.kind == Kind::kName ? UnescapeName(last.text) : std::string(last.text);
}

bool WildKey(std::string_view key_inner, std::string_view pattern) {
  if (key_inner.find('\\') == kNpos) return scan::WildMatch(key_inner, pattern);
  return scan::WildMatch(scan::Unescaped(key_inner), pattern);
}

std::string_view Member(std::string_view obj, std::string_view name) {
  std::string_view found;
  scan::ForEachMember(obj, [&](std::string_view key, std::string_view value) {
    if (!scan::KeyEquals(key, name)) return true;
    found = value;
    return false;
  });
  return found;
}

std::string_view Child(std::string_view v, const Element& e) {
  std::string buffer;
  std::string_view name = e.text;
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

// ---- queries ----

enum class Op { kNone, kEq, kNe, kLt, kLe, kGt, kGe, kLike, kNotLike };
enum class Lit { kString, kNumber, kBool, kNull };

struct Condition {
  std::string_view key;
  Op op = Op::kNone;
  Lit lit = Lit::kString;
  std::string text;
  double num = 0;
  bool flag = false;
};

bool ParseCondition(std::string_view body, Condition* c) {
  std::size_t op_at = kNpos;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char ch = body[i];
    if (ch == '\\') {
      ++i;
    } else if (ch == '"') {
      std::size_t end = scan::StringEnd(body, i);
      if (end == kNpos) return false;
      i = end - 1;
    } else if (ch == '(' || ch == '[' || ch == '{') {
      ++depth;
    } else if (ch == ')' || ch == ']' || ch == '}') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      if (ch == '=' || ch == '<' || ch == '>' || ch == '%' ||
          (ch == '!' && i + 1 < body.size() && (body[i + 1] == '=' || body[i + 1] == '%'))) {
        op_at = i;
        break;
      }
    }
  }
  if (op_at == kNpos) {
    c->key = Trim(body);
    return true;
  }
  c->key = Trim(body.substr(0, op_at));
  char first = body[op_at];
  char second = op_at + 1 < body.size() ? body[op_at + 1] : '\0';
  std::size_t width = 1;
  switch (first) {
    case '=':
      c->op = Op::kEq;
      if (second == '=') width = 2;
      break;
    case '!':
      c->op = second == '=' ? Op::kNe : Op::kNotLike;
      width = 2;
      break;
    case '<':
      c->op = second == '=' ? Op::kLe : Op::kLt;
      if (second == '=') width = 2;
      break;
    case '>':
      c->op = second == '=' ? Op::kGe : Op::kGt;
      if (second == '=') width = 2;
      break;
    default:
      c->op = Op::kLike;
  }
  std::string_view value = Trim(body.substr(op_at + width));
  if (value.empty()) return false;
  if (value[0] == '"') {
    if (scan::StringEnd(value, 0) != value.size()) return false;
    c->lit = Lit::kString;
    c->text = scan::Unescaped(value.substr(1, value.size() - 2));
  } else if (value == "true" || value == "false") {
    c->lit = Lit::kBool;
    c->flag = value == "true";
  } else if (value == "null") {
    c->lit = Lit::kNull;
  } else if (scan::NumberEnd(value, 0) == value.size()) {
    c->lit = Lit::kNumber;
    c->num = scan::ParseNumber(value);
  } else {
    c->lit = Lit::kString;
    c->text = std::string(value);
  }
  return true;
}

template <class T>
bool Compare(const T& a, const T& b, Op op) {
  switch (op) {
    case Op::kEq:
      return a == b;
    case Op::kNe:
      return a != b;
    case Op::kLt:
      return a < b;
    case Op::kLe:
      return a <= b;
    case Op::kGt:
      return a > b;
    case Op::kGe:
      return a >= b;
    default:
      return false;
  }
}

bool Satisfies(Ctx& cx, std::string_view element, const Condition& c) {
  std::string_view target = c.key.empty() ? element : Eval(cx, element, c.key);
  if (c.op == Op::kNone) return !c.key.empty() && !target.empty();
  if (target.empty()) return false;
  char t = target[0];
  switch (c.lit) {
    case Lit::kString: {
      if (t != '"' || target.size() < 2) return false;
      std::string_view inner = target.substr(1, target.size() - 2);
      std::string buffer;
      if (inner.find('\\') != kNpos) {
        buffer = scan::Unescaped(inner);
        inner = buffer;
      }
      if (c.op == Op::kLike) return scan::WildMatch(inner, c.text);
      if (c.op == Op::kNotLike) return !scan::WildMatch(inner, c.text);
      return Compare(inner, std::string_view(c.text), c.op);
    }
    case Lit::kNumber:
      if (t != '-' && (t < '0' || t > '9')) return false;
      return Compare(scan::ParseNumber(target), c.num, c.op);
    case Lit::kBool:
      if (t != 't' && t != 'f') return false;
      return Compare(t == 't', c.flag, c.op);
    case Lit::kNull:
      if (t != 'n') return false;
      return c.op == Op::kEq;
  }
  return false;
}

// ---- multipaths ----

std::string_view BuildMulti(Ctx& cx, std::string_view v, const Element& e) {
  std::string out(1, e.open);
  std::string_view body = e.body;
  bool any = false;
  while (true) {
    body = body.substr(scan::SkipSpace(body, 0));
    std::string key;
    bool has_key = false;
    if (e.open == '{' && !body.empty() && body[0] == '"') {
      std::size_t end = scan::StringEnd(body, 0);
      std::size_t colon = end == kNpos ? kNpos : scan::SkipSpace(body, end);
      if (colon != kNpos && colon < body.size() && body[colon] == ':') {
        key = scan::Unescaped(body.substr(1, end - 2));
        has_key = true;
        body = body.substr(scan::SkipSpace(body, colon + 1));
      }
    }
    // The part runs to the first comma that ends an element.
    std::size_t len = 0;
    bool more = false;
    Element pe;
    while (true) {
      if (!ReadElement(body.substr(len), true, &pe)) return {};
      len += pe.next;
      if (pe.sep == ',') {
        more = true;
        break;
      }
      if (pe.sep == 0) break;
    }
    std::string_view part = Trim(body.substr(0, more ? len - 1 : len));
    if (!part.empty()) {
      std::string_view r = Eval(cx, v, part);
      if (!r.empty()) {
        if (any) out.push_back(',');
        any = true;
        if (e.open == '{') {
          scan::AppendQuoted(has_key ? key : LastName(part), &out);
          out.push_back(':');
        }
        out.append(r);
        if (out.size() > cx.budget()) return {};
      }
    }
    if (!more) break;
    body = body.substr(len);
  }
  out.push_back(e.open == '{' ? '}' : ']');
  return cx.Keep(std::move(out));
}

// ---- evaluation ----

std::string_view Steps(Ctx& cx, std::string_view v, std::string_view path) {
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

Ctx::Ctx(std::string_view document)
    : whole_(document),
      start_(document.substr(std::min(scan::SkipSpace(document, 0), document.size()))),
      budget_(kBudgetFactor * document.size() + kFixedBudget) {}

std::string_view Ctx::Bound(std::string_view v) {
  if (v.data() != start_.data() || v.size() != start_.size()) return v;
  if (!top_known_) {
    top_ = scan::FirstValue(start_);
    top_known_ = true;
  }
  return top_;
}

std::string_view Ctx::Keep(std::string text) {
  if (text.empty() || text.size() > budget_) {
    budget_ = 0;
    return {};
  }
  budget_ -= text.size();
  built_.push_front(std::move(text));
  return built_.front();
}

bool Ctx::Enter() {
  if (depth_ >= kMaxPathNesting) return false;
  ++depth_;
  return true;
}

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
  return FromRaw(eval::Eval(cx, cx.start(), path));
}

}  // namespace marlit::util::jsonpath
