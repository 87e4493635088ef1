#pragma once
// Queries: "#(key op value)" finds the first array item that satisfies the condition, "#(...)#"
// every one.

#include <string>
#include <string_view>

#include "util/jsonpath/eval.h"

namespace marlit::util::jsonpath::eval {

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

// Reads the condition inside a query's parentheses; false when it is malformed.
bool ParseCondition(std::string_view body, Condition* c);
// Whether the array item `element` satisfies `c`.
bool Satisfies(Ctx& cx, std::string_view element, const Condition& c);

}  // namespace marlit::util::jsonpath::eval
