/*
 * Checks which malloc settings the program chooses for a given environment, and that applying them
 * has the wanted effect on glibc's allocator. The choice is tested as a pure function through a
 * made-up environment; the effect is tested on the real process, by counting mapped blocks around
 * allocations.
 */
#include "app/malloc_settings.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace marlit::app {
namespace {

using Env = std::map<std::string, std::string>;
using Made = std::vector<std::pair<int, int>>;

// Runs MallocSettings against a map in place of the real environment, with nullptr for an unset
// name as getenv gives. The returned pointers refer to strings in env, which outlives the call.
// The pairs keep the order of the settings, so the comparison below depends on order too.
Made For(const Env& env) {
  Made made;
  for (const MallocSetting& s : MallocSettings([&env](const char* name) -> const char* {
         auto it = env.find(name);
         return it == env.end() ? nullptr : it->second.c_str();
       })) {
    made.emplace_back(s.param, s.value);
  }
  return made;
}

TEST(MallocSettings, TheEnvironmentsOwnChoiceWins) {
  const std::pair<int, int> arenas{M_ARENA_MAX, kMallocArenas};
  const std::pair<int, int> mapped{M_MMAP_THRESHOLD, kMallocMmapThreshold};
  struct Case {
    const char* name;
    Env env;
    Made made;
  };
  // Each setting gives way separately: MALLOC_ARENA_MAX drops only the arena pair and leaves the
  // threshold. Names must match in full, so MALLOC_ARENA changes nothing, and GLIBC_TUNABLES
  // counts only where it names the setting concerned, at any place in its colon-separated list.
  const Case cases[] = {
      {"nothing set", {}, {arenas, mapped}},
      {"unrelated variables", {{"MALLOC_ARENA", "1"}, {"HOME", "/"}}, {arenas, mapped}},
      {"arenas by variable", {{"MALLOC_ARENA_MAX", "8"}}, {mapped}},
      {"threshold by variable", {{"MALLOC_MMAP_THRESHOLD_", "65536"}}, {arenas}},
      {"both by variable", {{"MALLOC_ARENA_MAX", "1"}, {"MALLOC_MMAP_THRESHOLD_", "1"}}, {}},
      {"arenas by tunable", {{"GLIBC_TUNABLES", "glibc.malloc.arena_max=4"}}, {mapped}},
      {"both by tunables",
       {{"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=1:glibc.malloc.arena_max=4"}},
       {}},
      {"other tunables", {{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0"}}, {arenas, mapped}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(For(c.env), c.made) << c.name;
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers through macros, Clang through __has_feature. The latter is asked in
// a nested #if, because a preprocessor without it could not parse the call.
constexpr bool kSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif
#else
constexpr bool kSanitizer = false;
#endif

// glibc's own rule raises the threshold to the size of each mapped block freed, after which such
// blocks stay in malloc's heap when freed instead of going back to the system.
TEST(MallocSettings, LargeBlocksStayMappedAfterALargerOneIsFreed) {
  if (kSanitizer) GTEST_SKIP() << "a sanitizer's allocator takes no settings";
  // With either variable present the threshold may not be the program's own, and the counts below
  // would test something else.
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr ||
      std::getenv("GLIBC_TUNABLES") != nullptr) {
    GTEST_SKIP() << "the environment sets malloc's threshold";
  }
  ASSERT_TRUE(ApplyMallocSettings());
  // Through a volatile pointer, so that the compiler keeps each allocation.
  void* volatile block = std::malloc(std::size_t{8} << 20);
  // Freeing this 8 MiB block is what would raise an adjustable threshold; the 1 MiB block below
  // would then come from the heap and the count would not rise.
  std::free(block);
  // hblks counts the blocks malloc currently holds by mmap. The baseline is taken after the free,
  // so only the next block can move it.
  const auto mapped = mallinfo2().hblks;
  block = std::malloc(std::size_t{1} << 20);
  EXPECT_EQ(mallinfo2().hblks, mapped + 1);
  std::free(block);
  // Back at the baseline: the freed block was unmapped and not kept for reuse.
  EXPECT_EQ(mallinfo2().hblks, mapped);
}

}  // namespace
}  // namespace marlit::app
