#include "flow/js/budget.h"

namespace marlit::flow::js {

bool MemoryBudget::TryDraw(std::size_t bytes) {
  std::size_t now = drawn_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || now > limit_ - bytes) return false;
  } while (!drawn_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  const std::size_t held = now + bytes;
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (held > peak && !peak_.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
  return true;
}

void MemoryBudget::Give(std::size_t bytes) { drawn_.fetch_sub(bytes, std::memory_order_relaxed); }

const std::shared_ptr<MemoryBudget>& ProcessMemoryBudget() {
  // Never destroyed: a heap of a thread that outlives main's return may still give back to it.
  static const auto* budget =
      new std::shared_ptr<MemoryBudget>(std::make_shared<MemoryBudget>(kDefaultScriptMemoryBudget));
  return *budget;
}

}  // namespace marlit::flow::js
