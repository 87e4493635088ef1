#pragma once
// The memory of one interpreter heap. Small blocks come from chunks reused across evaluations of a
// thread and are recycled through size-class free lists; large blocks come from malloc. Dropping
// the arena releases everything at once, so an interpreter never needs a tear-down walk of its
// heap, and the byte count lets the heap be refused memory beyond its bound. An arena that grew
// large hands its memory back to the system when dropped (malloc alone would keep it for reuse).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "flow/js/budget.h"

namespace marlit::flow::js {

class Arena {
 public:
  // `limit` bounds the bytes held (chunks plus large blocks); zero means unbounded. Every byte
  // held is also drawn from `budget`, when there is one, until it is given back.
  explicit Arena(std::size_t limit, std::shared_ptr<MemoryBudget> budget = nullptr)
      : limit_(limit), budget_(std::move(budget)) {}
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Null when the bound would be passed (or the system is out of memory).
  void* Allocate(std::size_t size);
  void* Reallocate(void* ptr, std::size_t size);
  void Free(void* ptr);

  std::size_t used() const { return used_; }
  std::size_t peak() const { return peak_; }
  // An allocation was refused because the budget was spent (not for this arena's own bound).
  bool budget_refused() const { return budget_refused_; }

  // A frozen arena grows by at most `grace` more bytes; Thaw lifts that.
  void Freeze(std::size_t grace) {
    frozen_ = true;
    frozen_limit_ = used_ + grace;
  }
  void Thaw() { frozen_ = false; }
  bool frozen() const { return frozen_; }

 private:
  struct Large;
  static constexpr std::size_t kBinCount = 69;  // 64 classes of 16 bytes, then 2 KiB to 32 KiB

  bool Admit(std::size_t bytes) const {
    return (limit_ == 0 || used_ + bytes <= limit_) && (!frozen_ || used_ + bytes <= frozen_limit_);
  }
  // Counts `bytes` more as held, when both bounds allow it.
  bool Take(std::size_t bytes);
  void Release(std::size_t bytes);
  void* AllocateLarge(std::size_t size);
  void* TakeLargerBlock(std::size_t bin);
  bool NewChunk();
  void Recycle(char* begin, char* end);

  std::size_t limit_;
  std::shared_ptr<MemoryBudget> budget_;
  bool budget_refused_ = false;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  bool frozen_ = false;
  std::size_t frozen_limit_ = 0;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
  std::vector<char*> chunks_;
  std::array<void*, kBinCount> bins_{};
  Large* large_ = nullptr;
};

}  // namespace marlit::flow::js
