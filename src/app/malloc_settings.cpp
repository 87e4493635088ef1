/*
 * Picks the malloc parameters that the environment leaves open and passes them to mallopt. The
 * choice depends only on the lookup function given, so it can be computed without changing the
 * process.
 */
#include "app/malloc_settings.h"

#include <malloc.h>

#include <cstdlib>
#include <string_view>

namespace marlit::app {
namespace {

struct Knob {
  int param;
  int value;
  const char* variable;  // glibc's environment variable for it
  const char* tunable;   // its name in GLIBC_TUNABLES
};

constexpr Knob kKnobs[] = {
    {M_ARENA_MAX, kMallocArenas, "MALLOC_ARENA_MAX", "glibc.malloc.arena_max"},
    {M_MMAP_THRESHOLD, kMallocMmapThreshold, "MALLOC_MMAP_THRESHOLD_",
     "glibc.malloc.mmap_threshold"},
};

}  // namespace

std::vector<MallocSetting> MallocSettings(const std::function<const char*(const char*)>& getenv) {
  const char* tunables = getenv("GLIBC_TUNABLES");
  std::vector<MallocSetting> out;
  for (const Knob& k : kKnobs) {
    if (getenv(k.variable) != nullptr) continue;
    // The name is searched for as text: "glibc.malloc.arena_max=4" leaves out the arena setting
    // but not the mmap threshold.
    if (tunables != nullptr &&
        std::string_view(tunables).find(k.tunable) != std::string_view::npos) {
      continue;
    }
    out.push_back({k.param, k.value});
  }
  return out;
}

bool ApplyMallocSettings() {
  bool ok = true;
  for (const MallocSetting& s :
       MallocSettings([](const char* name) { return std::getenv(name); })) {
    // mallopt stands before `&& ok`, so one refusal does not keep the remaining settings from
    // being tried.
    ok = mallopt(s.param, s.value) == 1 && ok;
  }
  return ok;
}

}  // namespace marlit::app
