#include "flow/js/heap.h"

#include <exception>
#include <utility>

#include "flow/js/arena.h"
#include "flow/js/convert.h"

namespace marlit::flow::js {

struct HeapState {
  explicit HeapState(std::size_t memory_limit) : arena(memory_limit) {}
  Arena arena;
  bool timed = false;
  std::chrono::steady_clock::time_point deadline;
  void* host = nullptr;
};

namespace {

void* AllocateIn(void* udata, duk_size_t size) {
  return static_cast<HeapState*>(udata)->arena.Allocate(size);
}
void* ReallocateIn(void* udata, void* ptr, duk_size_t size) {
  return static_cast<HeapState*>(udata)->arena.Reallocate(ptr, size);
}
void FreeIn(void* udata, void* ptr) { static_cast<HeapState*>(udata)->arena.Free(ptr); }

}  // namespace

Heap::Heap(std::unique_ptr<HeapState> state, duk_context* ctx)
    : state_(std::move(state)), ctx_(ctx) {}

Heap::~Heap() = default;

std::unique_ptr<Heap> Heap::Create(const HeapLimits& limits, void* host) {
  auto state = std::make_unique<HeapState>(limits.memory_limit);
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
  if (ctx == nullptr) return nullptr;
  return std::unique_ptr<Heap>(new Heap(std::move(state), ctx));
}

void* HostOf(duk_context* ctx) {
  duk_memory_functions funcs;
  duk_get_memory_functions(ctx, &funcs);
  return static_cast<HeapState*>(funcs.udata)->host;
}

std::string ErrorText(duk_context* ctx, duk_idx_t idx) {
  idx = duk_normalize_index(ctx, idx);
  auto body = [idx](duk_context* c) { PushJsString(c, idx); };
  std::string text;
  try {
    text = Protected(ctx, body) ? DukString(ctx, -1) : "Error: thrown value has no string form";
    duk_pop(ctx);
  } catch (const std::exception& e) {
    text = e.what();
  }
  return text;
}

}  // namespace marlit::flow::js

// Called by the executor every few hundred thousand instructions with the heap's user data.
bool marlit_duk_exec_timeout(void* udata) {
  const auto* state = static_cast<const marlit::flow::js::HeapState*>(udata);
  return state->timed && std::chrono::steady_clock::now() >= state->deadline;
}
