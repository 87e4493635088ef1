#include "flow/js/arena.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace marlit::flow::js {
namespace {

// Every block starts with one 8-byte header word: for a small block its bin index times two, for
// a large block its payload size times two plus one. Payloads are 8-byte aligned, which is what the
// interpreter's structures need on this platform.
constexpr std::size_t kHeader = 8;
constexpr std::size_t kGranule = 16;
constexpr std::size_t kSmallMax = 1024;  // block sizes up to here in steps of kGranule
constexpr std::size_t kSmallBins = kSmallMax / kGranule;
constexpr std::size_t kMidMax = std::size_t{32} * 1024;  // then powers of two up to here
// Below malloc's mmap threshold, so reuse stays cheap.
constexpr std::size_t kChunk = std::size_t{64} * 1024;
constexpr std::size_t kPooledChunks = 64;  // kept per thread between evaluations
// And by all threads together: with many handler threads, chunks kept idle for each would add up
// beside the script memory budget.
constexpr std::size_t kPooledChunksInAll = 256;
// Past this, a dropped arena's memory goes back to the system: a runaway script's heap would
// otherwise stay with malloc for good (its free lists, in every thread's malloc arena). Ordinary
// evaluations stay far below it and pay nothing.
constexpr std::size_t kTrimAbove = std::size_t{16} * 1024 * 1024;

std::size_t BinSize(std::size_t bin) {
  return bin < kSmallBins ? (bin + 1) * kGranule : std::size_t{2048} << (bin - kSmallBins);
}

// The bin whose blocks hold `total` bytes (header included); `total` is at most kMidMax.
std::size_t BinFor(std::size_t total) {
  if (total <= kSmallMax) return (total + kGranule - 1) / kGranule - 1;
  std::size_t bin = kSmallBins;
  for (std::size_t size = 2048; size < total; size <<= 1) ++bin;
  return bin;
}

std::uint64_t& HeaderOf(void* payload) {
  return *reinterpret_cast<std::uint64_t*>(static_cast<char*>(payload) - kHeader);
}

// Chunks of finished heaps, kept for the thread's next evaluation: fresh pages from the system
// would cost a page fault each.
class ChunkPool {
 public:
  ~ChunkPool() {
    pooled_in_all.fetch_sub(free_.size(), std::memory_order_relaxed);
    for (char* c : free_) std::free(c);
  }
  char* Take() {
    if (free_.empty()) return static_cast<char*>(std::malloc(kChunk));
    char* c = free_.back();
    free_.pop_back();
    pooled_in_all.fetch_sub(1, std::memory_order_relaxed);
    return c;
  }
  void Give(char* c) {
    if (free_.size() < kPooledChunks &&
        pooled_in_all.fetch_add(1, std::memory_order_relaxed) < kPooledChunksInAll) {
      free_.push_back(c);
      return;
    }
    if (free_.size() < kPooledChunks) pooled_in_all.fetch_sub(1, std::memory_order_relaxed);
    std::free(c);
  }

 private:
  static inline std::atomic<std::size_t> pooled_in_all{0};
  std::vector<char*> free_;
};

ChunkPool& Pool() {
  thread_local ChunkPool pool;
  return pool;
}

}  // namespace

struct Arena::Large {
  Large* prev;
  Large* next;
  std::uint64_t header;  // directly before the payload, like a small block's header
};

Arena::~Arena() {
  ChunkPool& pool = Pool();
  for (char* c : chunks_) pool.Give(c);
  while (large_ != nullptr) {
    Large* next = large_->next;
    std::free(large_);
    large_ = next;
  }
  if (budget_ != nullptr) budget_->Give(used_);
  // A heap the budget refused was dropped because the scripts' memory is at its bound: what it
  // held goes back to the system at once, so the process's resident memory follows the budget.
  if (peak_ > kTrimAbove || budget_refused_) malloc_trim(0);
}

bool Arena::Take(std::size_t bytes) {
  if (!Admit(bytes)) return false;
  if (budget_ != nullptr && !budget_->TryDraw(bytes)) {
    budget_refused_ = true;
    return false;
  }
  used_ += bytes;
  if (used_ > peak_) peak_ = used_;
  return true;
}

void Arena::Release(std::size_t bytes) {
  used_ -= bytes;
  if (budget_ != nullptr) budget_->Give(bytes);
}

void* Arena::Allocate(std::size_t size) {
  if (size == 0) size = 1;
  if (size > kMidMax - kHeader) return AllocateLarge(size);
  std::size_t bin = BinFor(size + kHeader);
  if (void* p = bins_[bin]) {
    bins_[bin] = *static_cast<void**>(p);
    return p;
  }
  std::size_t block = BinSize(bin);
  if (static_cast<std::size_t>(end_ - cursor_) < block && !NewChunk()) {
    return TakeLargerBlock(bin);
  }
  char* b = cursor_;
  cursor_ += block;
  *reinterpret_cast<std::uint64_t*>(b) = static_cast<std::uint64_t>(bin) << 1;
  return b + kHeader;
}

void* Arena::AllocateLarge(std::size_t size) {
  if (size > (std::size_t{1} << 62)) return nullptr;
  std::size_t bytes = sizeof(Large) + size;
  if (!Take(bytes)) return nullptr;
  auto* l = static_cast<Large*>(std::malloc(bytes));
  if (l == nullptr) {
    Release(bytes);
    return nullptr;
  }
  l->prev = nullptr;
  l->next = large_;
  if (large_ != nullptr) large_->prev = l;
  large_ = l;
  l->header = (static_cast<std::uint64_t>(size) << 1) | 1;
  return l + 1;
}

// At the bound: serve from a free block of a larger class rather than fail.
void* Arena::TakeLargerBlock(std::size_t bin) {
  for (std::size_t b = bin + 1; b < kBinCount; ++b) {
    if (void* p = bins_[b]) {
      bins_[b] = *static_cast<void**>(p);
      return p;  // its header still names its own, larger class
    }
  }
  return nullptr;
}

bool Arena::NewChunk() {
  if (!Take(kChunk)) return false;
  char* c = Pool().Take();
  if (c == nullptr) {
    Release(kChunk);
    return false;
  }
  chunks_.push_back(c);
  Recycle(cursor_, end_);
  cursor_ = c;
  end_ = c + kChunk;
  return true;
}

// Turns the unused tail of the previous chunk into free blocks.
void Arena::Recycle(char* begin, char* end) {
  while (begin != nullptr && static_cast<std::size_t>(end - begin) >= kGranule) {
    std::size_t room = static_cast<std::size_t>(end - begin);
    std::size_t bin = room >= kMidMax ? kBinCount - 1 : BinFor(room + 1);
    if (BinSize(bin) > room) --bin;
    *reinterpret_cast<std::uint64_t*>(begin) = static_cast<std::uint64_t>(bin) << 1;
    void* payload = begin + kHeader;
    *static_cast<void**>(payload) = bins_[bin];
    bins_[bin] = payload;
    begin += BinSize(bin);
  }
}

void Arena::Free(void* ptr) {
  if (ptr == nullptr) return;
  std::uint64_t header = HeaderOf(ptr);
  if ((header & 1) != 0) {
    Large* l = static_cast<Large*>(ptr) - 1;
    if (l->prev != nullptr) {
      l->prev->next = l->next;
    } else {
      large_ = l->next;
    }
    if (l->next != nullptr) l->next->prev = l->prev;
    Release(sizeof(Large) + (header >> 1));
    std::free(l);
    return;
  }
  std::size_t bin = header >> 1;
  *static_cast<void**>(ptr) = bins_[bin];
  bins_[bin] = ptr;
}

void* Arena::Reallocate(void* ptr, std::size_t size) {
  if (ptr == nullptr) return Allocate(size);
  if (size == 0) {
    Free(ptr);
    return nullptr;
  }
  std::uint64_t header = HeaderOf(ptr);
  std::size_t capacity = (header & 1) != 0 ? header >> 1 : BinSize(header >> 1) - kHeader;
  // Keep the block unless it is too small or far too big.
  if (size <= capacity && size >= capacity / 2) return ptr;
  void* fresh = Allocate(size);
  if (fresh == nullptr) {
    // Shrinking may always keep the block it has.
    return size <= capacity ? ptr : nullptr;
  }
  std::memcpy(fresh, ptr, size < capacity ? size : capacity);
  Free(ptr);
  return fresh;
}

}  // namespace marlit::flow::js
