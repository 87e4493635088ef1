#pragma once
// The memory that all script heaps of the process may hold together. Every heap draws from it as
// it grows and gives back as it shrinks and when it is dropped, so many handlers evaluating at
// once cannot hold more than the budget between them, whatever each heap's own bound.

#include <atomic>
#include <cstddef>
#include <memory>

namespace marlit::flow::js {

// Sixty-four heaps at their own bound (64 MiB) would hold 4 GiB; four, the handlers of a worker
// without a Worker section, fit exactly.
inline constexpr std::size_t kDefaultScriptMemoryBudget = std::size_t{256} << 20;

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `bytes` when they fit under the limit; false (and nothing taken) otherwise.
  bool TryDraw(std::size_t bytes);
  void Give(std::size_t bytes);

  std::size_t limit() const { return limit_; }
  // Bytes held by heaps now, and the most they have held at once.
  std::size_t drawn() const { return drawn_.load(std::memory_order_relaxed); }
  std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> drawn_{0};
  std::atomic<std::size_t> peak_{0};
};

// The budget every evaluation draws from unless its options name another one.
const std::shared_ptr<MemoryBudget>& ProcessMemoryBudget();

}  // namespace marlit::flow::js
