#pragma once
// Process-wide malloc settings, made in main before any thread exists. With many handler threads
// evaluating scripts, glibc's default of eight malloc arenas per core keeps what one thread freed
// away from the others, and the large blocks of script heaps, once freed, stay with malloc: the
// process then holds far more than the script budget. Two arenas, and large blocks mapped each on
// its own and unmapped when freed, keep the resident memory close to what is in use.

#include <functional>
#include <vector>

namespace marlit::app {

inline constexpr int kMallocArenas = 2;
// glibc's own starting value; setting it keeps it there instead of rising after each freed block.
inline constexpr int kMallocMmapThreshold = 128 * 1024;

struct MallocSetting {
  int param;  // for mallopt
  int value;
};

// The settings to make: those the environment gives itself (glibc's variables or tunables), as an
// operator's choice, are left to it. `getenv` looks a variable up (null when unset).
std::vector<MallocSetting> MallocSettings(const std::function<const char*(const char*)>& getenv);

// Makes MallocSettings(std::getenv); false when malloc refused one.
bool ApplyMallocSettings();

}  // namespace marlit::app
