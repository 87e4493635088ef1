#pragma once
// Path evaluation internals: values are views of complete JSON values, either into the document or
// into text built during one lookup; an empty view means "not found".

#include <cstddef>
#include <forward_list>
#include <string>
#include <string_view>

#include "util/jsonpath/jsonpath.h"

namespace marlit::util::jsonpath {

// The Result for a found value's text; the not-found Result for an empty view.
Result FromRaw(std::string_view raw);

namespace eval {

// State of one lookup.
class Ctx {
 public:
  explicit Ctx(std::string_view document);

  std::string_view whole() const { return whole_; }
  // The document from its first value on. Lookups start on this unbounded view, so that finding
  // a member does not first need a scan of the whole document for its end.
  std::string_view start() const { return start_; }
  // `v`, with the unbounded start view cut to the first value's end (found once, when needed).
  std::string_view Bound(std::string_view v);

  // Stores a built value for the rest of the lookup; empty once the size budget is spent.
  std::string_view Keep(std::string text);
  std::size_t budget() const { return budget_; }

  // Path nesting guard: Enter returns false when too deep; every successful Enter needs a Leave.
  bool Enter();
  void Leave() { --depth_; }

 private:
  std::string_view whole_;
  std::string_view start_;
  std::string_view top_;
  bool top_known_ = false;
  std::forward_list<std::string> built_;  // no allocation until something is built
  std::size_t budget_;
  int depth_ = 0;
};

// Evaluates `path` on the value `v`.
std::string_view Eval(Ctx& cx, std::string_view v, std::string_view path);

bool IsModifier(std::string_view name);
// Applies the modifier `name` with its argument text (may be empty) to `v`.
std::string_view ApplyModifier(Ctx& cx, std::string_view v, std::string_view name,
                               std::string_view arg);

}  // namespace eval
}  // namespace marlit::util::jsonpath
