#pragma once
// Settings shared by every resolution step of a job: where "#$time" reads the local time and how
// scripts run. The defaults are what the worker uses.

#include <ctime>
#include <functional>

#include "flow/js/script.h"

namespace marlit::flow {

struct Options {
  // The current local wall-clock time for "#$time"; empty: the system clock in the process's
  // time zone.
  std::function<std::tm()> local_time;
  // Bounds of a script evaluation and where its diagnostic lines go.
  js::Options script;
};

}  // namespace marlit::flow
