#pragma once
// One interpreter heap for one evaluation, bounded in time and memory. The heap's memory is its
// arena's: dropping the Heap drops the interpreter at once, without a collection and without
// running script finalizers. That is also what makes a fatal interpreter error safe to recover
// from, since nothing of the broken heap is touched again.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "flow/js/budget.h"
#include "flow/js/duktape_internal.h"

namespace marlit::flow::js {

struct HeapLimits {
  std::chrono::milliseconds timeout{0};  // zero: no time bound
  std::size_t memory_limit = 0;          // zero: no memory bound
  std::shared_ptr<MemoryBudget> budget;  // drawn from as the heap grows; null: none
};

struct HeapState;

class Heap {
 public:
  // Null when the interpreter cannot even start within the memory bound, with `*budget_spent`
  // (when given) telling whether the budget refused it. `host` is handed back by HostOf to the
  // native functions running in this heap.
  static std::unique_ptr<Heap> Create(const HeapLimits& limits, void* host,
                                      bool* budget_spent = nullptr);
  ~Heap();
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  duk_context* ctx() const { return ctx_; }
  // The time bound has passed.
  bool TimedOut() const;
  // An allocation was refused for the memory bound or the budget.
  bool OutOfMemory() const;
  // An allocation was refused because the budget was spent.
  bool BudgetSpent() const;

  // For a heap used more than once: starts a new time bound from now (zero: none).
  void Rearm(std::chrono::milliseconds timeout);
  // Whether the current time bound has passed.
  bool Expired() const;
  // Bytes the heap holds now, and the most it has held.
  std::size_t used() const;
  std::size_t peak() const;

 private:
  Heap(std::unique_ptr<HeapState> state, duk_context* ctx);

  std::unique_ptr<HeapState> state_;
  duk_context* ctx_;  // lives in state_'s arena
};

// The `host` given to Heap::Create for the heap that runs `ctx`.
void* HostOf(duk_context* ctx);

// Runs `body(ctx)` as a protected call: true when it returned normally (with the value it pushed
// last, or undefined, on top), false when it threw (with the thrown value on the stack instead).
// `body` may use the throwing API freely; its destructors run when an error passes through it.
template <class Body>
bool Protected(duk_context* ctx, Body& body) {
  return duk_safe_call(
             ctx,
             [](duk_context* c, void* udata) -> duk_ret_t {
               duk_idx_t top = duk_get_top(c);
               (*static_cast<Body*>(udata))(c);
               if (duk_get_top(c) == top) duk_push_undefined(c);
               return 1;
             },
             &body, 0, 1) == DUK_EXEC_SUCCESS;
}

// The interpreter's message for a thrown value: String(value), e.g. "TypeError: ...". Never
// throws; leaves the stack as it was.
std::string ErrorText(duk_context* ctx, duk_idx_t idx);

}  // namespace marlit::flow::js
