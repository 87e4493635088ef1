#pragma once
// Turns the configuration's log section into the state of the shared logger: level, layout and
// destination, which may be rotating log files.

#include <functional>

#include "config/config.h"
#include "errors/error.h"
#include "init/logger/rotating_writer.h"

namespace marlit::init::logger {

using CleanFunc = std::function<void()>;

// The rotating writer's settings for `log`: the pattern OutputFile + ".%Y%m%d%H%M", the link at
// OutputFile, minutes turned into durations.
RotationOptions RotationOptionsFor(const config::Log& log);

// Sets level and layout, then the destination by Output ("stdout", "stderr", or "file" with a
// non-empty OutputFile; anything else leaves it as it is). The clean-up does nothing: the log
// files stay open for lines written at shutdown. Fails only when the rotating writer refuses its
// settings; level and layout are set even then.
errors::Result<CleanFunc> NewLogger(const config::Log& log);

}  // namespace marlit::init::logger
