/*
 * Turns the text inside a query's parentheses into a Condition and tests array items against it.
 * ParseCondition runs once per query and Satisfies once per item visited. Satisfies finds the
 * item's value by evaluating the key as a path, which may hold queries of its own. The literal's
 * type then decides the comparison, and a value of another type does not satisfy the condition.
 */
#include "util/jsonpath/query.h"

#include "util/jsonpath/scanner.h"
#include "util/text/text.h"

namespace marlit::util::jsonpath::eval {

using scan::kNpos;

bool ParseCondition(std::string_view body, Condition* c) {
  // The operator is the first one outside brackets: nested queries hold their own.
  const std::size_t op_at = scan::FindWithDepth(body, 0, [body](std::size_t i, std::size_t depth) {
    const char ch = body[i];
    return depth == 0 &&
           (ch == '=' || ch == '<' || ch == '>' || ch == '%' ||
            (ch == '!' && i + 1 < body.size() && (body[i + 1] == '=' || body[i + 1] == '%')));
  });
  if (op_at == kNpos) return false;
  // No operator: the whole body is a key whose presence is tested, and op keeps its default kNone.
  if (op_at == body.size()) {
    c->key = text::Trim(body);
    return true;
  }
  c->key = text::Trim(body.substr(0, op_at));
  char first = body[op_at];
  char second = op_at + 1 < body.size() ? body[op_at + 1] : '\0';
  std::size_t width = 1;
  switch (first) {
    case '=':
      c->op = Op::kEq;
      if (second == '=') width = 2;
      break;
    case '!':
      // The search accepted "!" only before "=" or "%", so whatever is not "=" here is "%".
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
  std::string_view value = text::Trim(body.substr(op_at + width));
  if (value.empty()) return false;
  if (value[0] == '"') {
    // The closing quote must be the last character, so "a" b is rejected.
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
    // A bare word counts as a string, so name==Tom equals name=="Tom". So does 1a, whose number
    // ends before the text does.
    c->lit = Lit::kString;
    c->text = std::string(value);
  }
  return true;
}

namespace {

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

}  // namespace

bool Satisfies(Ctx& cx, std::string_view element, const Condition& c) {
  std::string_view target = c.key.empty() ? element : Eval(cx, element, c.key);
  // Presence is judged by the raw text: {"a":false} satisfies a condition of just a, because
  // "false" is not empty.
  if (c.op == Op::kNone) return !c.key.empty() && !target.empty();
  if (target.empty()) return false;
  char t = target[0];
  switch (c.lit) {
    case Lit::kString: {
      if (t != '"' || target.size() < 2) return false;
      std::string_view inner = target.substr(1, target.size() - 2);
      // Declared outside the if because inner may point into it during the comparison below.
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

}  // namespace marlit::util::jsonpath::eval
