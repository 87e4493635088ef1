#pragma once
// Multipaths: "{a,b.c}" builds an object and "[a,b.c]" an array of what the inner paths find.

#include <string_view>

#include "util/jsonpath/element.h"
#include "util/jsonpath/eval.h"

namespace marlit::util::jsonpath::eval {

// The object or array that the multipath element `e` builds on `v`; empty when it is malformed
// or the size budget is spent.
std::string_view BuildMulti(Ctx& cx, std::string_view v, const Element& e);

}  // namespace marlit::util::jsonpath::eval
