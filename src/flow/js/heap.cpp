#include "flow/js/heap.h"

#include <exception>
#include <utility>

#include "flow/js/arena.h"
#include "flow/js/convert.h"

namespace marlit::flow::js {

struct HeapState {
  HeapState(std::size_t memory_limit, std::shared_ptr<MemoryBudget> budget)
      : arena(memory_limit, std::move(budget)) {}

  bool Expired() {
    if (!timed) return false;
    if (!expired) expired = std::chrono::steady_clock::now() >= deadline;
    return expired;
  }

  // Native built-ins (join, replace, sort...) run without the executor's timeout check. Past the
  // deadline the heap may grow only a little more (enough to make errors), which ends those that
  // build up memory as they go.
  void BeforeAllocation() {
    if (!timed || arena.frozen()) return;
    if (!expired && --until_clock_check > 0) return;
    until_clock_check = kAllocationsPerClockCheck;
    if (Expired()) arena.Freeze(kGraceBytes);
  }

  static constexpr int kAllocationsPerClockCheck = 1024;
  static constexpr std::size_t kGraceBytes = std::size_t{256} * 1024;

  Arena arena;
  bool timed = false;
  bool expired = false;
  int until_clock_check = kAllocationsPerClockCheck;
  bool refused = false;  // an allocation did not fit
  std::chrono::steady_clock::time_point deadline;
  void* host = nullptr;
};

namespace {

HeapState& StateOf(duk_context* ctx) {
  duk_memory_functions funcs;
  duk_get_memory_functions(ctx, &funcs);
  return *static_cast<HeapState*>(funcs.udata);
}

void* AllocateIn(void* udata, duk_size_t size) {
  auto* state = static_cast<HeapState*>(udata);
  state->BeforeAllocation();
  void* p = state->arena.Allocate(size);
  if (p == nullptr && size > 0) state->refused = true;
  return p;
}
void* ReallocateIn(void* udata, void* ptr, duk_size_t size) {
  auto* state = static_cast<HeapState*>(udata);
  state->BeforeAllocation();
  void* p = state->arena.Reallocate(ptr, size);
  if (p == nullptr && size > 0) state->refused = true;
  return p;
}
void FreeIn(void* udata, void* ptr) { static_cast<HeapState*>(udata)->arena.Free(ptr); }

}  // namespace

Heap::Heap(std::unique_ptr<HeapState> state, duk_context* ctx)
    : state_(std::move(state)), ctx_(ctx) {}

Heap::~Heap() = default;

bool Heap::TimedOut() const { return state_->Expired(); }
bool Heap::OutOfMemory() const { return state_->refused; }
bool Heap::BudgetSpent() const { return state_->arena.budget_refused(); }

std::unique_ptr<Heap> Heap::Create(const HeapLimits& limits, void* host, bool* budget_spent) {
  auto state = std::make_unique<HeapState>(limits.memory_limit, limits.budget);
  if (budget_spent != nullptr) *budget_spent = false;
  state->host = host;
  if (limits.timeout.count() > 0) {
    state->timed = true;
    state->deadline = std::chrono::steady_clock::now() + limits.timeout;
  }
  duk_context* ctx = nullptr;
  try {
    ctx = duk_create_heap(AllocateIn, ReallocateIn, FreeIn, state.get(), marlit_duk_fatal);
  } catch (const std::exception&) {
    // Built-ins did not fit in the memory bound; the arena takes the partial heap with it.
    ctx = nullptr;
  }
  if (ctx == nullptr) {
    if (budget_spent != nullptr) *budget_spent = state->arena.budget_refused();
    return nullptr;
  }
  return std::unique_ptr<Heap>(new Heap(std::move(state), ctx));
}

void Heap::Rearm(std::chrono::milliseconds timeout) {
  state_->timed = timeout.count() > 0;
  state_->expired = false;
  state_->until_clock_check = HeapState::kAllocationsPerClockCheck;
  state_->deadline = std::chrono::steady_clock::now() + timeout;
  state_->arena.Thaw();
}

bool Heap::Expired() const { return state_->Expired(); }

std::size_t Heap::used() const { return state_->arena.used(); }

std::size_t Heap::peak() const { return state_->arena.peak(); }

void* HostOf(duk_context* ctx) { return StateOf(ctx).host; }

std::string ErrorText(duk_context* ctx, duk_idx_t idx) {
  idx = duk_normalize_index(ctx, idx);
  HeapState& state = StateOf(ctx);
  // A message made after the deadline may need fresh memory (scripts in a toString still meet
  // the executor's timeout check).
  state.arena.Thaw();
  auto body = [idx](duk_context* c) { PushJsString(c, idx); };
  std::string text;
  try {
    if (Protected(ctx, body)) {
      text = DukString(ctx, -1);
    } else {
      text = state.Expired() ? "RangeError: execution timeout"
                             : "Error: thrown value has no string form";
    }
    duk_pop(ctx);
  } catch (const std::exception& e) {
    text = e.what();
  }
  if (state.Expired()) state.arena.Freeze(HeapState::kGraceBytes);
  return text;
}

}  // namespace marlit::flow::js

// Called by the executor every few hundred thousand instructions with the heap's user data.
bool marlit_duk_exec_timeout(void* udata) {
  return static_cast<marlit::flow::js::HeapState*>(udata)->Expired();
}
